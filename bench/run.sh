#!/usr/bin/env bash
# Static-analysis benchmark: generates synthetic applications of N DLLs, runs
# `linkmole.exe -l` on each root several times under Wine and prints the median wall
# time, the peak memory of the linkmole process and the growth of time with N.
#
#   bench/run.sh                      # N = 1000 4000 16000, 5 runs each
#   BENCH_SIZES="1000 4000" BENCH_RUNS=3 BENCH_ARGS="-l -f" bench/run.sh
#   BENCH_PROFILE=16000 bench/run.sh  # also one sampled run of that size, with a report
#   BENCH_LINKMOLE=/other/build/linkmole.exe bench/run.sh  # measure another build
#
# The build directory is LINKMOLE_BUILD (default build/); the graphs go to
# <build>/bench-graphs and are regenerated only when the generator changes.
# Ends with 0 when every aim is met, 1 when one is missed, 2 when a run fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
sizes=${BENCH_SIZES:-1000 4000 16000}
runs=${BENCH_RUNS:-5}
args=${BENCH_ARGS:--l}
seed=${BENCH_SEED:-0x5eed1234abcd}
linkmole=${BENCH_LINKMOLE:-$build/linkmole.exe}
aim_ms=5000        # largest graph
aim_mb=500         # peak working set of any run
aim_growth=5.0     # time ratio allowed for 4x the modules

. "$here/bench/common.sh"
bench_setup linkmole gen_graph measure profile
scratch=$build/bench-graphs
mkdir -p "$scratch"
stamp_of() { echo "$(sha1sum <"$build/bench/gen_graph.exe" | cut -c1-16) $seed"; }


declare -A med_ms peak_ws peak_commit
status=0
printf '%s %s, %s runs per size, graphs in %s\n\n' "$linkmole" "$args" "$runs" "$scratch"
printf '%7s %8s %11s %9s %9s %12s %14s %8s %s\n' N reached "median ms" "min ms" "max ms" \
       "peak WS MB" "peak commit MB" "x time" "check"
prev_n=""
for n in $sizes; do
  dir=$scratch/n$n
  if [ ! -f "$dir/stamp" ] || [ "$(cat "$dir/stamp")" != "$(stamp_of)" ]; then
    rm -rf "$dir"
    wine "$build/bench/gen_graph.exe" "$(winpath "$dir")" "$n" "$seed" >"$scratch/gen-$n.txt"
    stamp_of >"$dir/stamp"
  fi
  times=()
  ws=0; commit=0; check=ok
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086  # BENCH_ARGS is a list of options
    line=$(wine "$build/bench/measure.exe" -o "$(winpath "$scratch/out-$n.txt")" \
             "$(winpath "$linkmole")" $args "$(winpath "$dir/app.exe")" | tr -d '\r')
    code=$(field exit <<<"$line")
    # 1 is the normal outcome: the graphs carry missing exports on purpose.
    if [ "$code" != 0 ] && [ "$code" != 1 ]; then check="exit=$code"; status=2; fi
    times+=("$(field wall_ms <<<"$line")")
    w=$(field peak_ws_kb <<<"$line"); c=$(field peak_commit_kb <<<"$line")
    [ "$w" -gt "$ws" ] && ws=$w
    [ "$c" -gt "$commit" ] && commit=$c
  done
  # Every DLL must have been reached: N DLLs and the program are the non-system modules.
  seen=$(tr -d '\r' <"$scratch/out-$n.txt" | sed -n 's/.*Summary: [0-9]* modules (\([0-9]*\) non-system).*/\1/p')
  if [ "$check" = ok ] && [ "$seen" != $((n + 1)) ]; then check="reached ${seen:-?}"; status=2; fi
  med_ms[$n]=$(printf '%s\n' "${times[@]}" | median)
  peak_ws[$n]=$ws; peak_commit[$n]=$commit
  lo=$(printf '%s\n' "${times[@]}" | sort -n | head -1)
  hi=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
  ratio=-
  [ -n "$prev_n" ] && ratio=$(awk -v a="${med_ms[$n]}" -v b="${med_ms[$prev_n]}" 'BEGIN {printf "%.2f", a / b}')
  printf '%7s %8s %11s %9s %9s %12.1f %14.1f %8s %s\n' "$n" "${seen:-?}" "${med_ms[$n]}" "$lo" "$hi" \
         "$(awk -v k="$ws" 'BEGIN {print k / 1024}')" "$(awk -v k="$commit" 'BEGIN {print k / 1024}')" \
         "$ratio" "$check"
  prev_n=$n
done

echo
echo "graph shapes:"
for n in $sizes; do printf '  N=%s: %s\n' "$n" "$(cat "$scratch/gen-$n.txt" 2>/dev/null || echo '(cached)')"; done

if [ -n "${BENCH_PROFILE:-}" ]; then
  n=$BENCH_PROFILE
  [ -f "$scratch/n$n/app.exe" ] || { echo "no graph of size $n (add it to BENCH_SIZES)" >&2; exit 2; }
  echo
  echo "profile of one run, N=$n (the sampling slows the run down; read the shares):"
  # shellcheck disable=SC2086
  wine "$build/bench/profile.exe" -s "$(winpath "$scratch/samples-$n.txt")" \
       "$(winpath "$linkmole")" $args "$(winpath "$scratch/n$n/app.exe")" >/dev/null
  python3 "$here/bench/profile_report.py" "$scratch/samples-$n.txt" "$linkmole" --top 20
fi

# Aims, each judged on what was measured.
echo
aim() {  # aim <text> <measured> <awk condition on m>
  local ok
  ok=$(awk -v m="$2" "BEGIN {print ($3) ? 1 : 0}")
  if [ "$ok" = 1 ]; then printf 'aim: %s: %s, met\n' "$1" "$2"
  else printf 'aim: %s: %s, MISSED\n' "$1" "$2"; [ $status -ne 0 ] || status=1; fi
}
largest=$(printf '%s\n' $sizes | sort -n | tail -1)
aim "$largest modules under $aim_ms ms" "${med_ms[$largest]} ms" "m + 0 < $aim_ms"
maxws=0; for n in $sizes; do [ "${peak_ws[$n]}" -gt $maxws ] && maxws=${peak_ws[$n]}; done
aim "peak working set under $aim_mb MB" "$(awk -v k=$maxws 'BEGIN {printf "%.1f", k / 1024}') MB" \
    "m + 0 < $aim_mb"
prev=""
for n in $sizes; do
  if [ -n "$prev" ] && [ $((prev * 4)) = "$n" ]; then
    r=$(awk -v a="${med_ms[$n]}" -v b="${med_ms[$prev]}" 'BEGIN {printf "%.2f", a / b}')
    aim "$prev -> $n modules at most ${aim_growth}x the time" "${r}x" "m + 0 <= $aim_growth"
  fi
  prev=$n
done
exit $status
