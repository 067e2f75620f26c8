#!/usr/bin/env bash
# Times whole-archive extraction with vesk7z beside the other 7z readers that
# are installed (bsdtar from libarchive-tools, py7zr), on the archives
# bench_MakePeerArchives writes, and checks what each tool gives.
#
# Method: the tools' runs are interleaved (run 1 of every tool, then run 2,
# each round in a rotated order, so that a slow spell of the machine falls
# on all of them alike), wall time is taken around each run with nanosecond
# resolution, and the table shows the median of the runs. Peak memory is
# the largest resident set of the run (GNU time's %M), as a median too.
# After every run the output directory is compared with the files the
# archive was made from (diff -r; for a single-entry row, that entry), and
# the exit status is kept: a row whose output differs or whose tool failed
# says so in its last column. vesk7z runs with -j THREADS (default 8).
#
# usage: bench/compare-peers.sh [BUILD_DIR] [SCALE]
#   BUILD_DIR  a release build with benchmarks (default build/release)
#   SCALE      archive size factor (default 1: about 450 MB of files)
# environment: RUNS (default 3), THREADS (default 8), ROWS (names of the
#   rows to run, default all), TMPDIR (where archives and outputs go).
# Needs GNU time (/usr/bin/time) for the memory figures.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scale=${2:-1}
runs=${RUNS:-3}
threads=${THREADS:-8}
vesk7z=$build/vesk7z
maker=$build/bench/bench_MakePeerArchives
[ -x "$vesk7z" ] && [ -x "$maker" ] || { echo "build first: cmake --preset release && cmake --build --preset release"; exit 2; }
timer=/usr/bin/time
[ -x "$timer" ] || { echo "GNU time (/usr/bin/time, Debian package time) is needed"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veskrd-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archives" "$work/tmp"
echo "making archives (scale $scale) ..."
"$maker" "$work/archives" "$scale" >/dev/null || { echo "bench_MakePeerArchives failed"; exit 2; }

tools=(vesk7z)
command -v bsdtar >/dev/null && tools+=(bsdtar)
python=""
for p in python3 /usr/bin/python3; do
    if command -v "$p" >/dev/null && "$p" -c 'import py7zr' 2>/dev/null; then python=$p; break; fi
done
[ -n "$python" ] && tools+=(py7zr)
echo "tools: ${tools[*]} (vesk7z -j $threads; medians of $runs interleaved runs)"

# py7zr: extract all, or the entries named after the password.
read -r -d '' py7zr_extract <<'EOF'
import sys, py7zr
archive, out, password, entries = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
with py7zr.SevenZipFile(archive, password=password or None) as a:
    if entries:
        a.extract(out, targets=entries)
    else:
        a.extractall(out)
EOF

# command_for TOOL ARCHIVE PASSWORD [ENTRY]: sets cmd to the tool's command
# line, extracting into $work/out.
command_for() {
    local tool=$1 archive=$2 password=$3
    shift 3
    case $tool in
        vesk7z) cmd=("$vesk7z" x "$archive" -o "$work/out" -q -j "$threads")
                [ -n "$password" ] && cmd+=(-p "$password")
                cmd+=("$@") ;;
        bsdtar) cmd=(bsdtar -xf "$archive" -C "$work/out")
                [ -n "$password" ] && cmd+=(--passphrase "$password")
                cmd+=("$@") ;;
        py7zr)  cmd=("$python" -c "$py7zr_extract" "$archive" "$work/out" "$password" "$@") ;;
    esac
}

# run_once SOURCE -> "seconds peakKiB status same" for the command in cmd;
# SOURCE is what $work/out must hold (a directory, or one file as
# "file:PATH:ENTRY").
run_once() {
    local source=$1 start end rc mem same=yes
    rm -rf "$work/out" && mkdir -p "$work/out"
    start=$(date +%s%N)
    TMPDIR=$work/tmp "$timer" -f "%M" -o "$work/mem" "${cmd[@]}" >/dev/null 2>"$work/err"
    rc=$?
    end=$(date +%s%N)
    mem=$(tail -1 "$work/mem")
    case $source in
        file:*) local rest=${source#file:}
                cmp -s "${rest%%:*}" "$work/out/${rest#*:}" || same=no ;;
        *)      diff -r "$source" "$work/out" >/dev/null 2>&1 || same=no ;;
    esac
    echo "$(( (end - start) / 1000 )) $mem $rc $same"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-22s' row
for tool in "${tools[@]}"; do printf ' %9s' "$tool s"; done
printf ' %8s' "v/bsdtar"
for tool in "${tools[@]}"; do printf ' %10s' "$tool MiB"; done
printf '  %s\n' "output"

# row NAME ARCHIVE TREE PASSWORD [ENTRY]
row() {
    local name=$1 archive=$2 tree=$3 password=$4 entry=${5:-}
    local source=$work/archives/src/$tree
    [ -n "$entry" ] && source="file:$work/archives/src/$tree/$entry:$entry"
    declare -A times=() mems=()
    local verdict="" r k
    for ((r = 0; r < runs; r++)); do
        for ((k = 0; k < ${#tools[@]}; k++)); do
            local tool=${tools[$(( (k + r) % ${#tools[@]} ))]}
            command_for "$tool" "$archive" "$password" ${entry:+"$entry"}
            local us mem rc same
            read -r us mem rc same < <(run_once "$source")
            times[$tool]+="$us "
            mems[$tool]+="$mem "
            [ "$rc" = 0 ] || verdict+=" $tool:exit-$rc"
            [ "$same" = yes ] || verdict+=" $tool:differs"
        done
    done
    printf '%-22s' "$name"
    local tv=0 tb=0
    for tool in "${tools[@]}"; do
        local t
        t=$(echo "${times[$tool]}" | tr ' ' '\n' | grep . | median)
        [ "$tool" = vesk7z ] && tv=$t
        [ "$tool" = bsdtar ] && tb=$t
        printf ' %9.3f' "$(awk -v u="$t" 'BEGIN { print u / 1e6 }')"
    done
    if [ "$tb" != 0 ]; then printf ' %8.2f' "$(awk -v a="$tv" -v b="$tb" 'BEGIN { print a / b }')"; else printf ' %8s' "-"; fi
    for tool in "${tools[@]}"; do
        local m
        m=$(echo "${mems[$tool]}" | tr ' ' '\n' | grep . | median)
        printf ' %10.1f' "$(awk -v k="$m" 'BEGIN { print k / 1024 }')"
    done
    # Each distinct failure once.
    verdict=$(echo "$verdict" | tr ' ' '\n' | grep . | sort -u | tr '\n' ' ')
    printf '  %s\n' "${verdict:-same files, all exit 0}"
}

while read -r name tree password; do
    if [ -n "${ROWS:-}" ] && ! [[ " $ROWS " == *" $name "* ]]; then continue; fi
    row "$name" "$work/archives/$name.7z" "$tree" "${password:-}"
done < "$work/archives/list.txt"
# One entry of a solid folder: every tool decodes only up to it.
if [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" one-entry "* ]]; then
    row "one-entry (small-lzma)" "$work/archives/small-lzma.7z" small "" small/d7/f7
fi

# vesk7z test on the many-folders archive: -j THREADS against -j 1.
if [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" test "* ]]; then
    archive=$work/archives/many-folders.7z
    declare -A tt=()
    for ((r = 0; r < runs; r++)); do
        for j in 1 "$threads"; do
            start=$(date +%s%N)
            "$vesk7z" t "$archive" -q -j "$j" >/dev/null 2>&1 || echo "vesk7z test -j $j failed"
            end=$(date +%s%N)
            tt[$j]+="$(( (end - start) / 1000 )) "
        done
    done
    t1=$(echo "${tt[1]}" | tr ' ' '\n' | grep . | median)
    tn=$(echo "${tt[$threads]}" | tr ' ' '\n' | grep . | median)
    printf 'vesk7z test many-folders: -j 1 %.3f s, -j %s %.3f s, ratio %.2f\n' \
        "$(awk -v u="$t1" 'BEGIN { print u / 1e6 }')" "$threads" "$(awk -v u="$tn" 'BEGIN { print u / 1e6 }')" \
        "$(awk -v a="$tn" -v b="$t1" 'BEGIN { print a / b }')"
fi
left=$(find "$work/tmp" -type f | wc -l)
echo "temporary files left in TMPDIR by the runs: $left"
