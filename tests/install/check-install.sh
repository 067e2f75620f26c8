#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a small C host of the
# plug-in and the C example of libveskrd-reader against the installed files
# twice (through pkg-config and through find_package), runs them on the
# sample archive, and checks the installed tool, library and files.
# usage: check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/veskrd-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
sample=$source/samples/hello.7z
expected="6 files, 3 directories, 170451 bytes (166 KiB)"

pc=$(find "$prefix" -name veskrd.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
plugin=$(pkg-config --variable=plugin veskrd)
[ -f "$plugin" ] || { echo "pkg-config names $plugin, which is not installed"; exit 1; }
[ "$(pkg-config --modversion veskrd)" = "$(strings "$plugin" | sed -n "s/^veskrd-version //p" | head -1)" ] ||
  { echo "veskrd.pc and the plug-in disagree on the version"; exit 1; }
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags veskrd) \
   "$source/tests/install/host.c" -o "$work/host-pc" $(pkg-config --libs veskrd)
out=$("$work/host-pc" "$plugin" "$sample")
echo "$out" | tail -1 | grep -qx "9 entries, 170451 bytes" || { echo "pkg-config host: $out"; exit 1; }

# The example through veskrd-reader.pc: the listing, and one entry's bytes
# as vesk7z gives them.
libdir=$(pkg-config --variable=libdir veskrd-reader)
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags veskrd-reader) \
   "$source/examples/list-and-extract.c" -o "$work/example-pc" $(pkg-config --libs veskrd-reader) -Wl,-rpath,"$libdir"
"$work/example-pc" "$sample" | grep -q " 170451\| docs/readme.txt$" || { echo "pkg-config example cannot list"; exit 1; }
"$work/example-pc" "$sample" | grep -c . | grep -qx 9 || { echo "pkg-config example: not 9 entries"; exit 1; }
"$work/example-pc" "$sample" docs/readme.txt 2>/dev/null >"$work/readme.lib"
"$prefix/bin/vesk7z" x "$sample" -so docs/readme.txt >"$work/readme.tool"
cmp -s "$work/readme.lib" "$work/readme.tool" || { echo "pkg-config example: bytes differ from vesk7z's"; exit 1; }
[ -f "$prefix/include/veskrd/reader.h" ] && [ "$(pkg-config --modversion veskrd-reader)" = "$(pkg-config --modversion veskrd)" ]

cmake -S "$source/tests/install" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$source/examples/list-and-extract.c" >/dev/null
cmake --build "$work/cm" >/dev/null
plugin_cmake=$(cat "$work/cm/plugin-path.txt")
out=$("$work/cm/host" "$plugin_cmake" "$sample")
echo "$out" | tail -1 | grep -qx "9 entries, 170451 bytes" || { echo "find_package host: $out"; exit 1; }
"$work/cm/list-and-extract" "$sample" docs/readme.txt 2>/dev/null | cmp -s - "$work/readme.tool" ||
  { echo "find_package example: bytes differ from vesk7z's"; exit 1; }

"$prefix/bin/vesk7z" list "$sample" | tail -1 | grep -qx "$expected" || { echo "installed vesk7z cannot list"; exit 1; }
"$prefix/bin/vesk7z" --version | grep -q "$(pkg-config --modversion veskrd)"
[ -f "$prefix/share/man/man1/vesk7z.1" ] && [ -f "$prefix/share/bash-completion/completions/vesk7z" ]
[ -f "$prefix/include/veskrd/ReaderInterface.h" ]
sh "$source/tests/check-plugin-binary.sh" "$plugin" "$plugin" "$prefix/bin/vesk7z" >/dev/null ||
  { sh "$source/tests/check-plugin-binary.sh" "$plugin" "$plugin" "$prefix/bin/vesk7z"; exit 1; }
# The reader library's own suite again, on the installed library (found
# first through LD_LIBRARY_PATH), which finds the installed plug-in beside
# itself.
suite=$build/tests/veskrd_reader
if [ -x "$suite" ]; then
  VESKRD_READER_EXPECTED_DIR=$(readlink -f "$libdir") LD_LIBRARY_PATH="$libdir" "$suite" >"$work/suite.log" 2>&1 ||
    { tail -40 "$work/suite.log"; echo "the reader suite fails on the installed library"; exit 1; }
  grep -q "OK ] Reader.RunsOnTheLibraryItWasToldOf" "$work/suite.log" || { echo "the reader suite did not check its library"; exit 1; }
fi
reader=$(readlink -f "$libdir/libveskrd-reader.so")
sh "$source/tests/reader/check-reader-binary.sh" "$reader" "$source/include/veskrd/reader.h" "$plugin" >/dev/null ||
  { sh "$source/tests/reader/check-reader-binary.sh" "$reader" "$source/include/veskrd/reader.h" "$plugin"; exit 1; }
echo "install check passed"
