# Shared by the benchmark scripts: sourced after `here` and `build` are set. Builds the
# named targets in Release (configuring the build directory when it is new), starts the
# prefix's wine server for the rest of the script, and defines the small helpers that
# read measure.exe's output.
#   bench_setup TARGET...
bench_setup() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" >/dev/null
  fi
  cmake --build "$build" --target "$@" -j "$(nproc)" >/dev/null

  . "$here/scripts/wine-env.sh"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w
  fi
  wine_start
  trap wine_stop EXIT
}

# Every `wine` of the benchmark scripts goes through the script that starts a program
# again when the launcher itself failed under load.
wine() { "$here/scripts/wine-run.sh" "$@"; }
winpath() { local p=$1; echo "Z:${p//\//\\}"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
# The value of NAME=value in a measure.exe line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
