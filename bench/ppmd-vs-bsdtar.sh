#!/usr/bin/env bash
# Times PPMd extraction to /dev/null, whole process, vesk7z beside bsdtar, on
# archives bsdtar writes with PPMd (order 6, 16 MiB): one of text, one of
# source code and one of x86 machine code. Prints the median of interleaved
# runs of each and the ratio time of vesk7z / time of bsdtar (below 1:
# vesk7z is faster).
#
# usage: bench/ppmd-vs-bsdtar.sh [BUILD_DIR] [MiB]
#   BUILD_DIR  a release build (default build/release)
#   MiB        size of each input (default 20)
# RUNS (default 9) sets the number of runs of each tool.
# Text comes from /usr/share/common-licenses and /usr/share/doc, source code
# from the headers in /usr/include, x86 code from the executables in
# /usr/bin, each in sorted order (text repeated when there is less).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-20}
runs=${RUNS:-9}
vesk7z=$build/vesk7z
[ -x "$vesk7z" ] || { echo "build first: cmake --preset release && cmake --build --preset release"; exit 2; }
command -v bsdtar >/dev/null || { echo "bsdtar is not installed (Debian package libarchive-tools)"; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veskrd-ppmd.XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$((mib << 20))
prose() {
    cat /usr/share/common-licenses/* 2>/dev/null
    find /usr/share/doc -type f \( -name copyright -o -name '*.txt' -o -name README \) 2>/dev/null | sort | xargs cat 2>/dev/null
}
{ prose; prose; } | head -c "$bytes" > "$work/text" || true
find /usr/include -type f -name '*.h' 2>/dev/null | sort | xargs cat 2>/dev/null | head -c "$bytes" > "$work/source" || true
find /usr/bin -maxdepth 1 -type f 2>/dev/null | sort | xargs cat 2>/dev/null | head -c "$bytes" > "$work/x86" || true
for set in text source x86; do
    (cd "$work" && bsdtar -a --options compression=ppmd -cf "$set.7z" "$set")
done

now() { date +%s.%N; }
# One run: seconds of wall time of the command, its output to /dev/null.
timed() {
    local start end
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-6s %10s %12s %12s %8s %14s\n' data "MiB" "vesk7z s" "bsdtar s" ratio "vesk7z MB/s"
for set in text source x86; do
    archive=$work/$set.7z
    "$vesk7z" x "$archive" -so | cmp -s - "$work/$set" || { echo "vesk7z gives other bytes for $set"; exit 1; }
    ours=() theirs=()
    for ((i = 0; i < runs; i++)); do
        ours+=("$(timed "$vesk7z" x "$archive" -so)")
        theirs+=("$(timed bsdtar -xOf "$archive")")
    done
    o=$(printf '%s\n' "${ours[@]}" | median)
    t=$(printf '%s\n' "${theirs[@]}" | median)
    awk -v set="$set" -v mib="$mib" -v o="$o" -v t="$t" -v b="$bytes" \
        'BEGIN { printf "%-6s %10d %12.3f %12.3f %8.3f %14.1f\n", set, mib, o, t, o / t, b / o / 1e6 }'
done
