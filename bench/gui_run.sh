#!/usr/bin/env bash
# The window's benchmark: on a generated program of N DLLs (default 8,000, one of them
# with 3,300 exports) it runs the console's `linkmole -l` and the window (gui_bench:
# the real main window driven in-process) in the same run, and checks the aims:
#   - start to complete views at most 1.5 x the console's -l (medians);
#   - the window answers a message within 100 ms during the whole analysis;
#   - selecting the module with 3,000+ exports and sorting the Modules list: < 100 ms;
#   - private memory after 30 re-analyses within 10 % of that after the first.
# Settings: LINKMOLE_BUILD, BENCH_N, BENCH_RUNS (console runs, default 3),
# BENCH_REANALYSES (default 30). Needs an X display (run under xvfb-run).
# Ends with 0 when every aim is met, 1 when one is missed, 2 when a run fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
n=${BENCH_N:-8000}
runs=${BENCH_RUNS:-3}
again=${BENCH_REANALYSES:-30}
wide=3300

. "$here/bench/common.sh"
bench_setup linkmole gen_graph measure gui_bench
dir=$build/bench-graphs/gui-n$n
stamp="$(sha1sum <"$build/bench/gen_graph.exe" | cut -c1-16) wide$wide"
if [ ! -f "$dir/stamp" ] || [ "$(cat "$dir/stamp")" != "$stamp" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  wine "$build/bench/gen_graph.exe" "$(winpath "$dir")" "$n" --wide "$wide" >"$dir.gen.txt"
  echo "$stamp" >"$dir/stamp"
fi
app=$(winpath "$dir/app.exe")

times=()
for ((r = 0; r < runs; ++r)); do
  line=$(wine "$build/bench/measure.exe" -o "$(winpath "$dir.out.txt")" \
           "$(winpath "$build/linkmole.exe")" -l "$app" | tr -d '\r')
  code=$(field exit <<<"$line")
  if [ "$code" != 0 ] && [ "$code" != 1 ]; then echo "console -l failed: $line" >&2; exit 2; fi
  times+=("$(field wall_ms <<<"$line")")
done
console_ms=$(printf '%s\n' "${times[@]}" | median)

gui=$(wine "$build/bench/gui_bench.exe" "$app" "$again" | tr -d '\r')
[ -n "$gui" ] || { echo "gui_bench failed" >&2; exit 2; }
start=$(field start_ms <<<"$gui"); stall=$(field stall_ms <<<"$gui")
select=$(field select_ms <<<"$gui"); sort=$(field sort_ms <<<"$gui")
mem1=$(field private_kb_1 <<<"$gui"); memn=$(field private_kb_n <<<"$gui")

echo "console -l: median $console_ms ms of $runs runs (${times[*]})"
echo "window:     $gui"
status=0
check() {  # description, condition (awk), figures
  if awk "BEGIN { exit !($2) }"; then echo "ok    $1 ($3)"; else echo "MISS  $1 ($3)"; status=1; fi
}
check "start to complete views <= 1.5 x console -l" "$start <= 1.5 * $console_ms" \
      "$start ms vs $console_ms ms: x$(awk "BEGIN { printf \"%.2f\", $start / $console_ms }")"
check "longest wait for an answer during the analysis < 100 ms" "$stall < 100" "$stall ms"
check "selecting the widest module < 100 ms" "$select < 100" "$select ms, $(field exports <<<"$gui") exports"
check "sorting the Modules list < 100 ms" "$sort < 100" "$sort ms"
check "private memory after $again re-analyses within 10 % of the first" "$memn <= 1.10 * $mem1" \
      "$((mem1 / 1024)) MB -> $((memn / 1024)) MB: x$(awk "BEGIN { printf \"%.3f\", $memn / $mem1 }")"
exit $status
