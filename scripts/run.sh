#!/usr/bin/env bash
# Sets everything up, then runs linkmole.exe under Wine with the given arguments
# (with none: on the freshly built linkmole.exe itself).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
log=$(mktemp)
if ! LINKMOLE_SKIP_NATIVE=1 bash "$here/scripts/setup.sh" >"$log" 2>&1; then
  cat "$log" >&2; rm -f "$log"; exit 2
fi
rm -f "$log"
. "$here/scripts/wine-env.sh"
build=${LINKMOLE_BUILD:-$here/build}
wine_start
trap wine_stop EXIT
# Z: is Wine's drive for the Linux root, so the build output is reachable by that path.
[ $# -gt 0 ] || set -- "Z:${build//\//\\}\\linkmole.exe"
set +e
wine "$build/linkmole.exe" "$@"
exit $?
