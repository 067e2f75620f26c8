#!/bin/sh
# The plug-in exports exactly one dynamic symbol and needs only the C library
# (a sanitizer build also needs its sanitizer runtimes).
set -eu
lib="$1"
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
echo "exports: $exports; needs: $needed"
