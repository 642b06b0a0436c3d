#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_DIR HOST_SOURCE CC CMAKE PKG_CONFIG
set -euo pipefail
build=$1 consumer=$2 host_src=$3 cc=$4 cmake=$5 pkg_config=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# What the prefix must hold.
test -f "$prefix/include/lumora_index.h"
lib=$(find "$prefix" -name 'liblumora_index.so' | head -n 1)
test -n "$lib"
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
test "$soname" = "liblumora_index.so.0"
test -L "$libdir/$soname"
real=$(readlink -f "$lib")
case "$real" in */liblumora_index.so.[0-9]*.[0-9]*.[0-9]*) ;; *) echo "unversioned $real"; exit 1 ;; esac
pcdir=$(dirname "$(find "$prefix" -name lumora_index.pc | head -n 1)")

# 1. The CMake package.
"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCE="$host_src" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
readelf -d "$work/cmake-build/host_c" | grep -q "NEEDED.*\[$soname\]"
"$work/cmake-build/host_c"

# 2. pkg-config, from a copy of the prefix somewhere else: the .pc file finds
# its tree from its own place.
mv "$prefix" "$work/moved"
pcdir=${pcdir/#$prefix/$work/moved}
libdir=${libdir/#$prefix/$work/moved}
flags=$(PKG_CONFIG_PATH="$pcdir" "$pkg_config" --cflags --libs lumora_index)
inc=$(PKG_CONFIG_PATH="$pcdir" "$pkg_config" --cflags-only-I lumora_index | sed 's/^ *-I//; s/ *$//')
ldir=$(PKG_CONFIG_PATH="$pcdir" "$pkg_config" --libs-only-L lumora_index | sed 's/^ *-L//; s/ *$//')
test "$(realpath "$inc")" = "$work/moved/include"
test "$(realpath "$ldir")" = "$(realpath "$libdir")"
case "$flags" in *"-llumora_index"*) ;; *) echo "pkg-config flags: $flags"; exit 1 ;; esac
# shellcheck disable=SC2086
"$cc" -std=c11 -o "$work/host_pc" "$host_src" $flags -lm -Wl,-rpath,"$libdir"
readelf -d "$work/host_pc" | grep -q "NEEDED.*\[$soname\]"
"$work/host_pc"
echo "install test: CMake package and pkg-config hosts built and passed"
