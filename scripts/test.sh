#!/usr/bin/env bash
# Sets everything up and runs every test: the native tests of the pure core, a short
# fuzz run, then the Windows tests under Wine. Ends with ctest's summary line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh"
. "$here/scripts/wine-env.sh"
build=${LINKMOLE_BUILD:-$here/build}
native=${LINKMOLE_NATIVE_BUILD:-$here/build-native}
jobs=$(nproc)

ctest --test-dir "$native" --output-on-failure -j "$jobs"

wine_start
trap wine_stop EXIT
ctest --test-dir "$build" --output-on-failure -j "$jobs"
