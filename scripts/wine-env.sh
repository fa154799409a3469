# Sourced by the run and test scripts: the private prefix and a persistent wine
# server that holds none of our pipes (a lingering server would keep them open).
export WINEPREFIX="${LINKMOLE_BUILD:-$here/build}/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_start() {
  wineserver -p </dev/null >/dev/null 2>&1 &
  wine wineboot -i </dev/null >/dev/null 2>&1 || true
}
wine_stop() { wineserver -k >/dev/null 2>&1 || true; }
