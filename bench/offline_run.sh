#!/usr/bin/env bash
# Offline benchmark: the native linkmole against the Wine prefix's drive_c (--windows)
# and linkmole.exe under Wine, on the same generated applications of N DLLs, with the
# same options. Prints the median wall time of each, their ratio, the growth of the
# native time with N, and the aims: native at most 0.1 x the Wine run at 8,000 DLLs,
# and linear to 32,000 (4x the DLLs at most 5x the time).
#
#   bench/offline_run.sh                   # N = 8000 32000, 5 runs each
#   BENCH_SIZES="8000" BENCH_RUNS=3 bench/offline_run.sh
#
# The native program is built in Release in LINKMOLE_NATIVE_RELEASE (default
# build-native-release/), the Windows one as bench/run.sh builds it. The graphs are
# those of bench/run.sh (<build>/bench-graphs, made once; 32,000 DLLs take a few
# minutes to write under Wine). Ends with 0 when every aim is met, 1 when one is
# missed, 2 when a run fails or the two programs disagree on the module count.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
native_build=${LINKMOLE_NATIVE_RELEASE:-$here/build-native-release}
sizes=${BENCH_SIZES:-8000 32000}
runs=${BENCH_RUNS:-5}
args=${BENCH_ARGS:--l}
seed=${BENCH_SEED:-0x5eed1234abcd}
aim_ratio=0.1      # native time / Wine time at the first size
aim_growth=5.0     # native time ratio allowed for 4x the modules

. "$here/bench/common.sh"
bench_setup linkmole gen_graph measure
CXX=${CXX:-clang++} CC=${CC:-clang} cmake -S "$here" -B "$native_build" -DCMAKE_BUILD_TYPE=Release \
      -DLINKMOLE_TESTS=OFF >/dev/null
cmake --build "$native_build" --target linkmole -j "$(nproc)" >/dev/null
native=$native_build/linkmole
tree=$WINEPREFIX/drive_c
scratch=$build/bench-graphs
mkdir -p "$scratch"
stamp_of() { echo "$(sha1sum <"$build/bench/gen_graph.exe" | cut -c1-16) $seed"; }

# Wall time (ms) and peak resident set (KB) of one native run, output to a file.
native_run() {
  python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
out = sys.argv[1]
t = time.perf_counter()
with open(out, "wb") as f:
    code = subprocess.call(sys.argv[2:], stdout=f, stderr=subprocess.DEVNULL)
ms = (time.perf_counter() - t) * 1000
print("exit=%d wall_ms=%.1f peak_rss_kb=%d" % (code, ms, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
EOF
}

modules_line() { grep -a -m1 '^Modules (' "$1" | tr -d '\r'; }

status=0
printf '%s and %s %s, %s runs per size\n\n' "$native" "$build/linkmole.exe" "$args" "$runs"
printf '%7s %14s %14s %8s %12s %10s %s\n' N "Wine median ms" "native med ms" ratio "native RSS MB" "x native" check
declare -A native_ms
prev=""
for n in $sizes; do
  dir=$scratch/n$n
  if [ ! -f "$dir/stamp" ] || [ "$(cat "$dir/stamp")" != "$(stamp_of)" ]; then
    rm -rf "$dir"
    wine "$build/bench/gen_graph.exe" "$(winpath "$dir")" "$n" "$seed" >"$scratch/gen-$n.txt"
    stamp_of >"$dir/stamp"
  fi
  wine_times=(); nat_times=(); rss=0; check=ok
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086  # BENCH_ARGS is a list of options
    line=$(wine "$build/bench/measure.exe" -o "$(winpath "$scratch/off-wine-$n.txt")" \
             "$(winpath "$build/linkmole.exe")" --no-color $args "$(winpath "$dir/app.exe")" | tr -d '\r')
    code=$(field exit <<<"$line")
    if [ "$code" != 0 ] && [ "$code" != 1 ]; then check="wine exit=$code"; status=2; fi
    wine_times+=("$(field wall_ms <<<"$line")")
    # shellcheck disable=SC2086
    line=$(native_run "$scratch/off-native-$n.txt" "$native" --no-color --windows "$tree" $args "$dir/app.exe")
    code=$(field exit <<<"$line")
    if [ "$code" != 0 ] && [ "$code" != 1 ]; then check="native exit=$code"; status=2; fi
    nat_times+=("$(field wall_ms <<<"$line")")
    k=$(field peak_rss_kb <<<"$line"); [ "$k" -gt "$rss" ] && rss=$k
  done
  if [ "$(modules_line "$scratch/off-wine-$n.txt")" != "$(modules_line "$scratch/off-native-$n.txt")" ]; then
    check="module counts differ"; status=2
  fi
  wmed=$(printf '%s\n' "${wine_times[@]}" | median)
  nmed=$(printf '%s\n' "${nat_times[@]}" | median)
  native_ms[$n]=$nmed
  ratio=$(awk -v a="$nmed" -v b="$wmed" 'BEGIN { printf "%.3f", a / b }')
  growth=-
  if [ -n "$prev" ]; then growth=$(awk -v a="$nmed" -v b="${native_ms[$prev]}" 'BEGIN { printf "%.2f", a / b }'); fi
  printf '%7s %14s %14s %8s %12s %10s %s\n' "$n" "$wmed" "$nmed" "$ratio" "$((rss / 1024))" "$growth" "$check"
  if [ -z "$prev" ] && awk -v r="$ratio" -v a="$aim_ratio" 'BEGIN { exit !(r > a) }'; then
    [ "$status" = 0 ] && status=1
    echo "  aim missed: native/Wine $ratio > $aim_ratio"
  fi
  if [ -n "$prev" ] && awk -v g="$growth" -v a="$aim_growth" -v n="$n" -v p="$prev" \
       'BEGIN { exit !(g > a * (n / p) / 4) }'; then
    [ "$status" = 0 ] && status=1
    echo "  aim missed: growth $growth for ${n}/${prev} DLLs"
  fi
  prev=$n
done
printf '\naims: native <= %s x Wine at the first size; native time grows at most %s x per 4x DLLs\n' \
       "$aim_ratio" "$aim_growth"
exit $status
