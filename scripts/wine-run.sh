#!/usr/bin/env bash
# Runs a Windows program under the wine launcher, for the test runner and the scripts
# that start many programs. Under heavy load the launcher now and then fails before the
# program runs at all ("ShellExecuteEx failed: Internal error"); such a start is tried
# again after a short pause. Everything else, the exit status included, passes through;
# standard error comes after the program has ended.
set -u
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exec wine "$@"
child=
trap 'rm -f "$err"' EXIT
# A runner that gives up on a hung test ends this script; the program goes with it.
trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 143' TERM INT HUP
pause=0.2
for attempt in 1 2 3 4 5; do
  wine "$@" <&0 2>"$err" &
  child=$!
  wait "$child"
  rc=$?
  child=
  if [ "$rc" -ne 0 ] && [ "$attempt" -lt 5 ] &&
     grep -q 'ShellExecuteEx failed: Internal error' "$err"; then
    echo "wine-run: the launcher failed to start $1 (attempt $attempt), trying again" >&2
    sleep "$pause"
    pause=$(awk "BEGIN { print $pause * 2 }")
    continue
  fi
  cat "$err" >&2
  exit "$rc"
done
