#!/usr/bin/env bash
# Times whole-archive extraction with vesk7z beside other 7z readers that
# are installed (bsdtar, py7zr), on archives made by bench_MakePeerArchives,
# and prints each tool's wall time and peak resident memory, with vesk7z's
# ratios to bsdtar (time of vesk7z / time of bsdtar: below 1, vesk7z is
# faster). Runs each command RUNS times (default 3) and reports the median.
#
# usage: bench/compare-peers.sh [BUILD_DIR] [SCALE]
#   BUILD_DIR  a release build with benchmarks (default build/release)
#   SCALE      archive size factor (default 1: about 300 MB of archives)
# Needs GNU time (/usr/bin/time) for the memory figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scale=${2:-1}
runs=${RUNS:-3}
vesk7z=$build/vesk7z
maker=$build/bench/bench_MakePeerArchives
[ -x "$vesk7z" ] && [ -x "$maker" ] || { echo "build first: cmake --preset release && cmake --build --preset release"; exit 2; }
timer=/usr/bin/time
[ -x "$timer" ] || { echo "GNU time (/usr/bin/time, Debian package time) is needed"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veskrd-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archives" "$work/tmp"
echo "making archives (scale $scale) ..."
"$maker" "$work/archives" "$scale" >/dev/null

tools=(vesk7z)
command -v bsdtar >/dev/null && tools+=(bsdtar)
python3 -c 'import py7zr' 2>/dev/null && tools+=(py7zr)

# extract TOOL ARCHIVE [ENTRY]: one extraction into a fresh directory.
extract_cmd() {
    local tool=$1 archive=$2 entry=${3:-}
    case $tool in
        vesk7z) echo "$vesk7z x $archive -o $work/out -q $entry" ;;
        bsdtar) echo "bsdtar -xf $archive -C $work/out $entry" ;;
        py7zr)  if [ -n "$entry" ]; then echo "python3 -c import\ py7zr,sys;py7zr.SevenZipFile(sys.argv[1]).extract(sys.argv[2],[sys.argv[3]]) $archive $work/out $entry";
                else echo "python3 -m py7zr x $archive $work/out"; fi ;;
    esac
}

# measure TOOL ARCHIVE [ENTRY] -> "seconds peakKiB" (median of runs)
measure() {
    local times=() mems=() i
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out" && mkdir -p "$work/out"
        local line
        # shellcheck disable=SC2046
        line=$(TMPDIR=$work/tmp "$timer" -f "%e %M" $(extract_cmd "$@") 2>&1 >/dev/null | tail -1)
        times+=("${line% *}") mems+=("${line#* }")
    done
    local t m
    t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    m=$(printf '%s\n' "${mems[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    echo "$t $m"
}

printf '%-18s %-8s %9s %10s %11s %10s\n' archive tool seconds "peak MiB" "time ratio" "mem ratio"
for a in stored lzma bcj small-files many-folders solid-first; do
    archive=$work/archives/$a.7z
    entry=""
    [ "$a" = solid-first ] && entry=first.txt
    declare -A sec=() mem=()
    for tool in "${tools[@]}"; do
        read -r s m < <(measure "$tool" "$archive" $entry)
        sec[$tool]=$s mem[$tool]=$m
    done
    for tool in "${tools[@]}"; do
        tr="" mr=""
        if [ "$tool" = vesk7z ] && [ -n "${sec[bsdtar]:-}" ]; then
            tr=$(awk -v a="${sec[vesk7z]}" -v b="${sec[bsdtar]}" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
            mr=$(awk -v a="${mem[vesk7z]}" -v b="${mem[bsdtar]}" 'BEGIN { if (b > 0) printf "%.2f", a / b }')
        fi
        printf '%-18s %-8s %9s %10.1f %11s %10s\n' "$a${entry:+ ($entry)}" "$tool" "${sec[$tool]}" \
            "$(awk -v k="${mem[$tool]}" 'BEGIN { print k / 1024 }')" "$tr" "$mr"
    done
    unset sec mem
done
left=$(find "$work/tmp" -type f | wc -l)
echo "temporary files left in TMPDIR by the runs: $left"
