#!/usr/bin/env bash
# Byte-for-byte comparison of two builds of the console program: the static report of
# every fixture the build made and of COUNT files of the test prefix's system32 (spread
# over the alphabet), each as a tree, as a flat list (-l) and in full (-a -f -i). Both
# programs run in the same empty working directory; standard output and the exit code
# must be the same. Differences are kept under the result folder it names.
#
#   scripts/compare.sh OLD.exe NEW.exe [COUNT]      (COUNT: 320 by default)
#
# Needs the build's fixtures and Wine prefix (scripts/setup.sh). COMPARE_JOBS sets how
# many comparisons run at once (6).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: scripts/compare.sh OLD.exe NEW.exe [COUNT]" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
count=${3:-320}
jobs=${COMPARE_JOBS:-6}
build=${LINKMOLE_BUILD:-$here/build}
. "$here/scripts/wine-env.sh"
for f in "$old" "$new"; do
  [ -f "$f" ] || { echo "compare: no such program: $f" >&2; exit 2; }
done
[ -d "$build/fixtures" ] || { echo "compare: no fixtures in $build (run scripts/setup.sh)" >&2; exit 2; }

result=$(mktemp -d "${TMPDIR:-/tmp}/linkmole-compare.XXXXXX")
work="$result/cwd"
mkdir -p "$work" "$result/diff" "$result/old" "$result/new"
# Copies: a rebuild during the comparison must not change what is compared.
cp "$old" "$result/old/linkmole.exe"
cp "$new" "$result/new/linkmole.exe"
old="$result/old/linkmole.exe"
new="$result/new/linkmole.exe"
targets="$result/targets"

# Windows paths: fixtures through the Z: drive, system files as the system names them.
find "$build/fixtures" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort |
  sed 's|^|Z:|; s|/|\\|g' >"$targets"
nfix=$(wc -l <"$targets")
sys="$WINEPREFIX/drive_c/windows/system32"
find "$sys" -maxdepth 1 -type f \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.ocx' \
  -o -iname '*.cpl' -o -iname '*.drv' -o -iname '*.sys' \) -printf '%f\n' | LC_ALL=C sort >"$result/system32"
total=$(wc -l <"$result/system32")
awk -v n="$count" -v t="$total" 'BEGIN { step = t > n ? t / n : 1; next_at = 0 }
  NR - 1 >= next_at && picked < n { print "C:\\windows\\system32\\" $0; picked++; next_at += step }' \
  "$result/system32" >>"$targets"
nsys=$(( $(wc -l <"$targets") - nfix ))

# One comparison: target and mode (0 tree, 1 -l, 2 -a -f -i).
cat >"$result/one.sh" <<'EOF'
#!/usr/bin/env bash
set -u
target=$1 mode=$2
case $mode in
  0) opts=() ;;
  1) opts=(-l) ;;
  2) opts=(-a -f -i) ;;
esac
id=$(printf '%s %s' "$mode" "$target" | md5sum | cut -c1-12)
o="$RESULT/diff/$id"
cd "$RESULT/cwd"
# The launcher, not the program, sometimes fails under load, and says so on standard
# output: such a start is tried again.
report() {
  local attempt
  for attempt in 1 2 3 4 5; do
    "$HERE/scripts/wine-run.sh" "$1" "${opts[@]}" "$target" >"$2" 2>/dev/null </dev/null
    local rc=$?
    if [ "$rc" -ne 0 ] && grep -q '^ShellExecuteEx failed' "$2"; then sleep 0.5; continue; fi
    echo "exit $rc" >>"$2"
    return
  done
  echo "exit (not started)" >>"$2"
}
report "$OLD" "$o.old"
report "$NEW" "$o.new"
if cmp -s "$o.old" "$o.new"; then
  echo "same $(tail -n 1 "$o.old") $(wc -c <"$o.old")"
  rm -f "$o.old" "$o.new"
else
  printf '%s\n' "${opts[*]:-(tree)} $target" >"$o.what"
  echo "differs: ${opts[*]:-(tree)} $target  ($o.old, $o.new)"
fi
EOF
chmod +x "$result/one.sh"

wine_start
trap wine_stop EXIT
export RESULT="$result" HERE="$here" OLD="$old" NEW="$new"
while IFS= read -r t; do
  for m in 0 1 2; do printf '%s\0%s\0' "$t" "$m"; done
done <"$targets" | xargs -0 -n 2 -P "$jobs" "$result/one.sh" >"$result/log"

runs=$(wc -l <"$result/log")
same=$(grep -c '^same ' "$result/log" || true)
grep '^differs' "$result/log" || true
bytes=$(awk '$1 == "same" { n += $4 } END { print n + 0 }' "$result/log")
codes=$(awk '$1 == "same" { c[$3]++ } END { for (k in c) printf " %s: %d", k, c[k] }' "$result/log")
echo "compare: identical reports by exit code:$codes; $bytes bytes each side"
echo "compare: $nfix fixtures and $nsys of $total system32 files, 3 forms each:" \
     "$same of $runs reports identical (results in $result)"
[ "$same" -eq "$runs" ] && [ "$runs" -eq $(( (nfix + nsys) * 3 )) ]
