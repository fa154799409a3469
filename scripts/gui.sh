#!/usr/bin/env bash
# Sets everything up, then starts linkmole-gui.exe under Wine on the current X display,
# with the given arguments (a file to analyse, as a Windows or Linux path).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  echo "gui: no X display (DISPLAY is empty); run under xvfb-run, or use scripts/screenshots.sh" >&2
  exit 2
fi
log=$(mktemp)
if ! LINKMOLE_SKIP_NATIVE=1 bash "$here/scripts/setup.sh" >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 2
fi
rm -f "$log"
. "$here/scripts/wine-env.sh"
build=${LINKMOLE_BUILD:-$here/build}
args=()
for a in "$@"; do
  # Z: is Wine's drive for the Linux root.
  case "$a" in /*) args+=("Z:${a//\//\\}") ;; *) args+=("$a") ;; esac
done
wine_start
trap wine_stop EXIT
set +e
wine "$build/linkmole-gui.exe" "${args[@]}"
exit $?
