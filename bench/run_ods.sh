#!/usr/bin/env bash
# Debug-string benchmark: runs `linkmole.exe -r` (loader snaps on, the default) on a
# program that writes N debug-output lines, for several N, and prints the median wall
# time, the cost per line and the growth of time with N. Every line goes through
# line assembly and the loader-line test; with --ods each is also printed. For each N it
# also times the floor: a debugger that only continues the events (bench/rt_baseline.c),
# which is what the debugging interface itself costs for that many strings.
#
#   bench/run_ods.sh                                   # N = 25000 50000 100000, 3 runs
#   BENCH_SIZES="10000 40000" BENCH_RUNS=5 bench/run_ods.sh
#   BENCH_MODE=loader BENCH_ARGS=--snaps bench/run_ods.sh   # loader-format lines, shown
#   BENCH_LINKMOLE=/other/build/linkmole.exe bench/run_ods.sh  # measure another build
#
# Ends with 0 when the time grows at most 2.5x for twice the lines (linear with
# slack for noise) and the largest N takes at most 1.5x the floor, 1 when an aim is
# missed, 2 when a run fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
sizes=${BENCH_SIZES:-25000 50000 100000}
runs=${BENCH_RUNS:-3}
mode=${BENCH_MODE:-plain}
args=${BENCH_ARGS:-}
linkmole=${BENCH_LINKMOLE:-$build/linkmole.exe}
aim_growth=2.5
aim_floor=1.5       # monitored / continue-only floor at the largest N

. "$here/bench/common.sh"
bench_setup linkmole measure ods_writer rt_baseline
scratch=$build/bench-ods
mkdir -p "$scratch"

status=0
printf '%s -r %s ods_writer N %s, %s runs per size\n\n' "$linkmole" "$args" "$mode" "$runs"
printf '%8s %11s %9s %9s %12s %12s %8s %9s %12s %9s %s\n' N "median ms" "min ms" "max ms" \
       "us per line" "peak WS MB" "x time" "floor ms" "floor us/ln" "x floor" check
prev_n=""; prev_ms=""
declare -A med floor
for n in $sizes; do
  times=(); base=(); ws=0; check=ok
  for ((r = 0; r < runs; ++r)); do
    # shellcheck disable=SC2086
    line=$(wine "$build/bench/measure.exe" -o "$(winpath "$scratch/out-$n.txt")" \
             "$(winpath "$linkmole")" -r --no-color $args \
             "$(winpath "$build/bench/ods_writer.exe")" "$n" "$mode" | tr -d '\r')
    code=$(field exit <<<"$line")
    [ "$code" = 0 ] || { check="exit=$code"; status=2; }
    times+=("$(field wall_ms <<<"$line")")
    w=$(field peak_ws_kb <<<"$line"); [ "$w" -gt "$ws" ] && ws=$w
    line=$(wine "$build/bench/measure.exe" -o "$(winpath "$scratch/base-$n.txt")" \
             "$(winpath "$build/bench/rt_baseline.exe")" \
             "$(winpath "$build/bench/ods_writer.exe")" "$n" "$mode" | tr -d '\r')
    code=$(field exit <<<"$line")
    [ "$code" = 0 ] || { check="floor exit=$code"; status=2; }
    base+=("$(field wall_ms <<<"$line")")
  done
  med[$n]=$(printf '%s\n' "${times[@]}" | median)
  floor[$n]=$(printf '%s\n' "${base[@]}" | median)
  lo=$(printf '%s\n' "${times[@]}" | sort -n | head -1)
  hi=$(printf '%s\n' "${times[@]}" | sort -n | tail -1)
  ratio=-
  if [ -n "$prev_n" ]; then
    ratio=$(awk -v a="${med[$n]}" -v b="$prev_ms" 'BEGIN {printf "%.2f", a / b}')
    # Linear: the time ratio stays near the ratio of the counts.
    limit=$(awk -v a="$n" -v b="$prev_n" -v g=$aim_growth 'BEGIN {print g * a / b / 2}')
    if awk -v r="$ratio" -v l="$limit" 'BEGIN {exit !(r > l)}'; then
      check="grows faster than linear"; [ $status -ne 0 ] || status=1
    fi
  fi
  printf '%8s %11s %9s %9s %12.1f %12.1f %8s %9s %12.1f %9.2f %s\n' "$n" "${med[$n]}" "$lo" "$hi" \
         "$(awk -v m="${med[$n]}" -v n="$n" 'BEGIN {print m * 1000 / n}')" \
         "$(awk -v k="$ws" 'BEGIN {print k / 1024}')" "$ratio" "${floor[$n]}" \
         "$(awk -v m="${floor[$n]}" -v n="$n" 'BEGIN {print m * 1000 / n}')" \
         "$(awk -v a="${med[$n]}" -v b="${floor[$n]}" 'BEGIN {print (b > 0) ? a / b : 0}')" "$check"
  prev_n=$n; prev_ms=${med[$n]}
done

echo
largest=$(printf '%s\n' $sizes | sort -n | tail -1)
r=$(awk -v a="${med[$largest]}" -v b="${floor[$largest]}" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
if awk -v r="$r" -v l=$aim_floor 'BEGIN {exit !(r <= l)}'; then
  printf 'aim: %s lines at most %sx the continue-only floor: %sx, met\n' "$largest" $aim_floor "$r"
else
  printf 'aim: %s lines at most %sx the continue-only floor: %sx, MISSED\n' "$largest" $aim_floor "$r"
  [ $status -ne 0 ] || status=1
fi
exit $status
