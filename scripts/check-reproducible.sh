#!/usr/bin/env bash
# Builds the release a second time and checks that it is the same, byte for
# byte, as the one in the given build tree: from a copy of the sources in
# another folder (the build tree beside the copy, not inside it), later, in
# another time zone, under another umask, and without a compiler launcher
# such as ccache, so that nothing it keeps from other builds can hide a
# difference. The copy is not a git checkout: like someone rebuilding from a
# source archive, it takes the commit and the time from the first build's
# BUILDINFO. Fails naming the first file that differs.
#
#   scripts/check-reproducible.sh <windows build dir> <folder for the rebuild>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
rebuild=$(realpath -m "$2")
jobs=$(nproc)

fail() {
    echo "check-reproducible: $*" >&2
    exit 1
}

version=$(bash "$root/scripts/source-version.sh") || fail "no version in src/base/version.h"
package="brimlox-tun-service-$version-win64"
buildinfo="$build_dir/release/BUILDINFO"
[[ -f $buildinfo ]] || fail "$buildinfo is missing: build the package target first"
epoch=$(sed -n 's/^SOURCE_DATE_EPOCH \([0-9]*\) .*$/\1/p' "$buildinfo")
commit=$(sed -n 's/^commit //p' "$buildinfo")
[[ -n $epoch && -n $commit ]] || fail "$buildinfo names no commit or no SOURCE_DATE_EPOCH"

# The files the build uses: what git tracks or would track, as they are in
# the work tree (uncommitted changes included, since the first build used
# them too); without git, everything but the build trees.
copy_sources() {
    local to=$1
    mkdir -p "$to"
    if [[ $(git -C "$root" rev-parse --show-toplevel 2>/dev/null) == "$root" ]]; then
        (cd "$root" && git ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
            tar --null -T - -cf -) | tar -xf - -C "$to"
    else
        tar -C "$root" --exclude=./build -cf - . | tar -xf - -C "$to"
    fi
}

rm -rf "$rebuild"
copy_sources "$rebuild/sources"
(
    umask 077
    cd "$rebuild/sources"
    export TZ=XST-14 SOURCE_DATE_EPOCH="$epoch" BRIMLOX_SOURCE_COMMIT="$commit"
    unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
    cmake --preset windows -B "$rebuild/build" >/dev/null
    cmake --build "$rebuild/build" -j "$jobs" --target package >/dev/null
)

# The executables and their debug files first: when a zip differs because a
# file in it does, the message names that file.
for file in release/brimlox-tun-service.exe release/brimlox-tun-client.exe \
    release/brimlox-tun-service.exe.debug release/brimlox-tun-client.exe.debug \
    release/BUILDINFO release/SHA256SUMS "$package.zip" "$package-debug.zip"; do
    first=$build_dir/$file second=$rebuild/build/$file
    [[ -f $second ]] || fail "the rebuild made no $file"
    if ! difference=$(cmp "$first" "$second" 2>&1); then
        if command -v diffoscope >/dev/null; then diffoscope "$first" "$second" 2>&1 | head -n 60 >&2 || true; fi
        fail "$file differs between $build_dir and $rebuild/build: $difference"
    fi
done
echo "check-reproducible: the rebuild is identical:"
sha256sum "$build_dir/$package.zip" "$build_dir/$package-debug.zip" \
    "$rebuild/build/$package.zip" "$rebuild/build/$package-debug.zip" | sed 's/^/    /'
