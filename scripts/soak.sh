#!/usr/bin/env bash
# Soak run of the Wine test suite (not part of CI): runs ctest on an existing cross
# build N times in a row, each run set up as scripts/test.sh sets it up (one Xvfb
# display, a persistent wine server started before and stopped after), and prints
# each run's result and duration and a closing line. With --busy every core is kept
# busy meanwhile by stress-ng (installed when missing), to bring out tests that
# depend on the machine's speed.
#
#   scripts/soak.sh [-n RUNS] [--busy] [-j JOBS] [-- CTEST-ARGS...]
#
# LINKMOLE_BUILD names the build (default build/); it must have been built already
# (scripts/setup.sh). Logs of every run are kept in a fresh directory under the build,
# named at the end. Exits 0 when every run passed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LINKMOLE_BUILD:-$here/build}
runs=10 busy=0 jobs=$(nproc)
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    --busy) busy=1; shift ;;
    -j) jobs=$2; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [-n RUNS] [--busy] [-j JOBS] [-- CTEST-ARGS...]" >&2; exit 2 ;;
  esac
done
case $runs in ''|*[!0-9]*) echo "soak: -n needs a number" >&2; exit 2 ;; esac
if [ ! -f "$build/CTestTestfile.cmake" ] || [ ! -f "$build/wineprefix/system.reg" ]; then
  echo "soak: no test build with a Wine prefix in $build (run scripts/setup.sh first)" >&2
  exit 2
fi

stress_pid=
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi
}
trap stop_stress EXIT
if [ "$busy" = 1 ]; then
  if ! command -v stress-ng >/dev/null; then
    echo "soak: installing stress-ng"
    sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q stress-ng >/dev/null ||
      { $sudo_cmd apt-get update -q >/dev/null &&
        DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q stress-ng >/dev/null; }
  fi
  # One CPU worker per core at normal priority: the suite competes for every core.
  stress-ng --cpu "$(nproc)" --cpu-method all --quiet </dev/null >/dev/null 2>&1 &
  stress_pid=$!
  sleep 1
  kill -0 "$stress_pid" 2>/dev/null || { echo "soak: stress-ng did not start" >&2; exit 2; }
fi

logs=$(mktemp -d "$build/soak.XXXXXX")
echo "soak: $runs run(s) of the Wine tests in $build, ctest -j $jobs$([ "$busy" = 1 ] && echo ", all $(nproc) cores busy")"
export LINKMOLE_HERE="$here" LINKMOLE_BUILD="$build" LINKMOLE_JOBS="$jobs" LINKMOLE_RUNS="$runs" \
       LINKMOLE_LOGS="$logs"
# Every run under one display, as in scripts/test.sh; each run with its own wine server.
set +e
xvfb-run -a -s '-screen 0 1280x800x24' bash -c '
  set -u
  here=$LINKMOLE_HERE
  . "$here/scripts/wine-env.sh"
  passed=0 total=0
  for i in $(seq 1 "$LINKMOLE_RUNS"); do
    log=$LINKMOLE_LOGS/run-$i.log
    t0=$(date +%s.%N)
    wine_start
    ctest --test-dir "$LINKMOLE_BUILD" --output-on-failure -j "$LINKMOLE_JOBS" "$@" >"$log" 2>&1
    rc=$?
    wine_stop
    secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" "BEGIN { printf \"%.1f\", b - a }")
    total=$(awk -v a="$total" -v b="$secs" "BEGIN { print a + b }")
    summary=$(grep -E "tests passed|No tests were found" "$log" | tail -1)
    if [ "$rc" = 0 ]; then
      passed=$((passed + 1))
      printf "run %d/%d: pass  %6ss  %s\n" "$i" "$LINKMOLE_RUNS" "$secs" "$summary"
    else
      failed=$(sed -n "s/^[[:space:]]*[0-9]* - \(.*\)$/\1/p" "$log" | tr "\n" " ")
      printf "run %d/%d: FAIL  %6ss  %s  failed: %s(log %s)\n" "$i" "$LINKMOLE_RUNS" "$secs" \
             "${summary:-no summary}" "$failed" "$log"
    fi
  done
  avg=$(awk -v a="$total" -v n="$LINKMOLE_RUNS" "BEGIN { printf \"%.1f\", n ? a / n : 0 }")
  echo "soak: $passed of $LINKMOLE_RUNS run(s) passed, ${avg}s per run on average; logs in $LINKMOLE_LOGS"
  [ "$passed" = "$LINKMOLE_RUNS" ]' soak "${ctest_args[@]}"
rc=$?
exit $rc
