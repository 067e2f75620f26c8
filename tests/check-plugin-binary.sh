#!/bin/sh
# usage: check-plugin-binary.sh PLUGIN [PROGRAM...]
# The plug-in exports exactly one dynamic symbol and needs only the C library
# (a sanitizer build also needs its sanitizer runtimes). The plug-in and
# every program named (the tool) load only from where they say: each
# RUNPATH or RPATH entry is $ORIGIN or below it, never empty (the current
# directory) nor relative; and each is linked with full RELRO (read-only
# relocations, bound at load) and a stack that is not executable.
set -eu
lib="$1"
fail=0
exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ {print $3}' | sort -u)
if [ "$exports" != "veskGetContainerReaderInterfaceEx" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|ld-linux*|libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected dependency: $n"; exit 1 ;;
  esac
done

for file in "$@"; do
  dynamic=$(readelf -dW "$file")
  # Every entry of every RUNPATH/RPATH, one a line; an empty one shows as "".
  paths=$(echo "$dynamic" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  if [ -n "$paths" ]; then
    entries=$(echo "$paths" | awk -F: '{for (i = 1; i <= NF; i++) print "\"" $i "\""}')
    for e in $entries; do
      case "$e" in
        '"$ORIGIN"'|'"$ORIGIN/'*|'"${ORIGIN}"'|'"${ORIGIN}/'*) ;;
        *) echo "$file: load path entry $e is not below \$ORIGIN (in [$paths])"; fail=1 ;;
      esac
    done
  fi
  program=$(readelf -lW "$file")
  echo "$program" | grep -q 'GNU_RELRO' || { echo "$file: no RELRO segment"; fail=1; }
  echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
    { echo "$file: relocations not bound at load (partial RELRO only)"; fail=1; }
  stack=$(echo "$program" | awk '$1 == "GNU_STACK" {print $(NF-1)}')
  [ -n "$stack" ] || { echo "$file: no GNU_STACK header (executable stack by default)"; fail=1; }
  case "$stack" in *E*) echo "$file: executable stack"; fail=1 ;; esac
done
[ "$fail" = 0 ] || exit 1
echo "exports: $exports; needs: $needed; load paths and RELRO checked in: $*"
