#!/bin/sh
# usage: check-reader-binary.sh LIBRARY HEADER PLUGIN
# libveskrd-reader exports exactly the functions its header declares, and
# needs nothing beyond the C and C++ runtimes (and zlib where the host
# checks CRCs with it); its load paths, RELRO and stack are checked as the
# plug-in's are (check-plugin-binary.sh).
set -eu
lib="$1" header="$2" plugin="$3"
declared=$(sed -n 's/^VSKR_API [^(]*[ *]\(vskr_[a-z_]*\)(.*/\1/p' "$header" | sort -u)
exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Z]$/ {print $3}' | sort -u)
if [ "$exports" != "$declared" ]; then
  echo "exports differ from the header's functions:"
  echo "$exports" > /tmp/exports.$$; echo "$declared" | diff /tmp/exports.$$ - || true; rm -f /tmp/exports.$$
  exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|libz.so.*|ld-linux*|libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected dependency: $n"; exit 1 ;;
  esac
done
sh "$(dirname "$0")/../check-plugin-binary.sh" "$plugin" "$lib" >/dev/null ||
  sh "$(dirname "$0")/../check-plugin-binary.sh" "$plugin" "$lib"
echo "$(echo "$exports" | wc -l) functions exported, as declared; needs: $needed"
