#!/usr/bin/env bash
# Sets everything up, then runs linkmole.exe under Wine with the given arguments
# (with none: on the freshly built linkmole.exe itself).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LINKMOLE_SKIP_NATIVE=1 bash "$here/scripts/setup.sh" >&2
. "$here/scripts/wine-env.sh"
build=${LINKMOLE_BUILD:-$here/build}
[ $# -gt 0 ] || set -- "$(winepath -w "$build/linkmole.exe" 2>/dev/null)"
wine_start
trap wine_stop EXIT
set +e
wine "$build/linkmole.exe" "$@"
rc=$?
exit $rc
