#!/usr/bin/env bash
# Folder benchmark: a generated install folder of N PE files, each importing a few of the
# others (gen_graph --install), analysed as a folder in one run, against one run of
# app.exe, which imports all N (the same files). Aims: the folder run at most 2x the
# single run, and linear in N (4x the files at most 4.5x the time, 1,250 to 5,000).
#
#   bench/folder.sh                    # N = 1250 2500 5000, 3 runs each, -q
#   BENCH_SIZES="1250 5000" BENCH_ARGS="--json" bench/folder.sh
# Ends with 0 when every aim is met, 1 when one is missed, 2 when a run fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
sizes=${BENCH_SIZES:-1250 2500 5000}
runs=${BENCH_RUNS:-3}
args=${BENCH_ARGS:--q}
seed=${BENCH_SEED:-0x5eed1234abcd}
linkmole=${BENCH_LINKMOLE:-$build/linkmole.exe}
aim_ratio=2.0
aim_growth=4.5

. "$here/bench/common.sh"
bench_setup linkmole gen_graph measure
scratch=$build/bench-folders
mkdir -p "$scratch"
stamp_of() { echo "$(sha1sum <"$build/bench/gen_graph.exe" | cut -c1-16) $seed install"; }

# Median wall time of `linkmole ARGS TARGET`, in ms.
time_of() {
  local target=$1 times=() line code
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086  # BENCH_ARGS is a list of options
    line=$(wine "$build/bench/measure.exe" -o "$(winpath "$scratch/out.txt")" \
             "$(winpath "$linkmole")" $args "$(winpath "$target")" | tr -d '\r')
    code=$(field exit <<<"$line")
    if [ "$code" != 0 ] && [ "$code" != 1 ]; then echo "run failed: exit=$code" >&2; exit 2; fi
    times+=("$(field wall_ms <<<"$line")")
    field peak_ws_kb <<<"$line" >>"$scratch/peaks"
  done
  printf '%s\n' "${times[@]}" | median
}

status=0
printf '%s %s, %s runs per size, folders in %s\n\n' "$linkmole" "$args" "$runs" "$scratch"
printf '%7s %12s %12s %8s %12s %8s %s\n' N "folder ms" "single ms" ratio "folder WS MB" "x time" check
prev_n="" prev_ms=""
for n in $sizes; do
  dir=$scratch/n$n
  if [ ! -f "$dir/stamp" ] || [ "$(cat "$dir/stamp")" != "$(stamp_of)" ]; then
    rm -rf "$dir"
    wine "$build/bench/gen_graph.exe" "$(winpath "$dir")" "$n" "$seed" --install >"$scratch/gen-$n.txt"
    stamp_of >"$dir/stamp"
  fi
  single=$(time_of "$dir/app.exe")
  : >"$scratch/peaks"
  folder=$(time_of "$dir")
  ws_mb=$(( $(sort -n "$scratch/peaks" | tail -1) / 1024 ))
  ratio=$(awk -v f="$folder" -v s="$single" 'BEGIN {printf "%.2f", f / s}')
  check=ok
  awk -v r="$ratio" -v a="$aim_ratio" 'BEGIN {exit !(r > a)}' && { check="ratio > $aim_ratio"; status=1; }
  growth=-
  if [ -n "$prev_n" ]; then
    growth=$(awk -v a="$folder" -v b="$prev_ms" 'BEGIN {printf "%.2f", a / b}')
    allowed=$(awk -v n="$n" -v p="$prev_n" -v g="$aim_growth" 'BEGIN {printf "%.2f", g * n / p / 4}')
    awk -v x="$growth" -v a="$allowed" 'BEGIN {exit !(x > a)}' && { check="growth > $allowed"; status=1; }
  fi
  printf '%7s %12s %12s %8s %12s %8s %s\n' "$n" "$folder" "$single" "$ratio" "$ws_mb" "$growth" "$check"
  prev_n=$n prev_ms=$folder
done
printf '\naims: folder run <= %sx the single run; growth per doubling <= %s/2\n' "$aim_ratio" "$aim_growth"
exit $status
