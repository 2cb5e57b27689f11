#!/usr/bin/env bash
# Checks the release zips that `cmake --build <build dir> --target package`
# made, unzipped as an administrator would: exactly the shipped files,
# checksums that verify, the release's time in every stamp and no path of the
# build machine, small executables that import only Windows system DLLs and
# run from the unzipped folder, and a debug zip with the files that resolve
# their addresses. Runs the service under Wine: call it inside the
# test command's Wine session.
#
#   scripts/check-package.sh <windows build dir>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
max_executable_bytes=$((2 * 1024 * 1024))

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# The version as the source states it; the zips must be named after it.
version=$(bash "$root/scripts/source-version.sh") || fail "no version in src/base/version.h"
release_zip="$build_dir/brimlox-tun-service-$version-win64.zip"
debug_zip="$build_dir/brimlox-tun-service-$version-win64-debug.zip"

work="$build_dir/package-check"
rm -rf "$work"
mkdir -p "$work/release" "$work/debug"
# A zip entry's time is a local time: read in UTC, it is the release's time.
(cd "$work/release" && TZ=UTC0 cmake -E tar xf "$release_zip")
(cd "$work/debug" && TZ=UTC0 cmake -E tar xf "$debug_zip")

# Files only: the zips hold no directory entries, and unzipping makes docs/.
listing() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | tr '\n' ' '); }
# The README's guides, and the schema the protocol's guide links to, ship
# beside it, in docs/ as in the sources.
guides=$(cd "$root" && printf '%s\n' docs/*.md docs/*.json | LC_ALL=C sort | tr '\n' ' ')
expected="BUILDINFO LICENSE README.md SHA256SUMS brimlox-tun-client.exe brimlox-tun-service.exe $guides"
[[ $(listing "$work/release") == "$expected" ]] ||
    fail "$(basename "$release_zip") holds [$(listing "$work/release")], not [$expected]"
expected="brimlox-tun-client.exe.debug brimlox-tun-service.exe.debug "
[[ $(listing "$work/debug") == "$expected" ]] ||
    fail "$(basename "$debug_zip") holds [$(listing "$work/debug")], not [$expected]"

cd "$work/release"
cmp -s LICENSE "$root/LICENSE" || fail "LICENSE differs from the source tree's"
for text in README.md $guides; do
    cmp -s "$text" "$root/$text" || fail "$text differs from the source tree's"
done
[[ $(cut -d' ' -f3- SHA256SUMS | LC_ALL=C sort | tr '\n' ' ') == "brimlox-tun-client.exe brimlox-tun-service.exe " ]] ||
    fail "SHA256SUMS does not list exactly the two executables: $(cat SHA256SUMS)"
sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not verify"

for exe in brimlox-tun-service.exe brimlox-tun-client.exe; do
    size=$(stat -c %s "$exe")
    ((size < max_executable_bytes)) || fail "$exe is $size bytes, not under $max_executable_bytes"
    sections=$(x86_64-w64-mingw32-objdump -h "$exe")
    if grep -q ' \.debug_' <<<"$sections"; then fail "$exe still holds debug sections"; fi
    # The stripped executable names its debug file, and binutils, following
    # that link (and checking its checksum), resolves the entry point's
    # address to its source line.
    grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "$exe names no debug file"
    entry=$(x86_64-w64-mingw32-nm "$work/debug/$exe.debug" | sed -n 's/^\([0-9a-f]*\) T wmain$/\1/p')
    [[ -n $entry ]] || fail "$exe.debug has no symbol wmain"
    cp "$work/debug/$exe.debug" .
    resolved=$(x86_64-w64-mingw32-addr2line -f -e "$exe" "0x$entry" | tr '\n' ' ')
    rm "$exe.debug"
    [[ $resolved =~ ^wmain\ .*_win\.cpp:[0-9]+ ]] ||
        fail "the address of wmain in $exe resolves to '$resolved' through its debug file"
done

# Every stamp is the release's time from BUILDINFO, the commit's when the
# build ran in a git checkout with nothing set: the PE headers of
# the executables and their debug files, and every zip entry (whose DOS time
# counts in steps of two seconds).
epoch=$(sed -n 's/^SOURCE_DATE_EPOCH \([0-9]*\) .*$/\1/p' BUILDINFO)
[[ -n $epoch ]] || fail "BUILDINFO names no SOURCE_DATE_EPOCH: $(cat BUILDINFO)"
commit=$(sed -n 's/^commit \([0-9a-f]\{40\}\).*$/\1/p' BUILDINFO)
if [[ -z ${SOURCE_DATE_EPOCH:-}${BRIMLOX_SOURCE_COMMIT:-} && $(git -C "$root" rev-parse --show-toplevel 2>/dev/null) == "$root" ]]; then
    [[ $commit == $(git -C "$root" rev-parse HEAD) ]] || fail "BUILDINFO names commit '$commit', not HEAD"
    [[ $epoch == $(git -C "$root" log -1 --format=%ct) ]] || fail "BUILDINFO's time $epoch is not the commit's"
fi
pe_time() {
    local header
    header=$(od -An -t u4 --endian=little -j 60 -N 4 "$1" | tr -d ' ')
    od -An -t u4 --endian=little -j $((header + 8)) -N 4 "$1" | tr -d ' '
}
for file in *.exe "$work"/debug/*.debug; do
    [[ $(pe_time "$file") == "$epoch" ]] || fail "$(basename "$file") is stamped $(pe_time "$file"), not $epoch"
done
shipped=(* docs/* "$work"/debug/*)
for file in "${shipped[@]}"; do
    [[ -f $file ]] || continue
    offset=$(($(stat -c %Y "$file") - epoch))
    ((offset >= -1 && offset <= 1)) || fail "$(basename "$file") has the time $(stat -c %Y "$file") in its zip, not $epoch"
done
# No path of this machine reaches what ships: the folders of our sources and
# objects would appear in the debug information and in __FILE__.
for file in "${shipped[@]}"; do
    [[ -f $file ]] || continue
    for path in "$root/src/" "$build_dir/src/"; do
        if grep -q -a -F "$path" "$file"; then fail "$(basename "$file") holds the path $path"; fi
    done
done

echo "check-package: $(basename "$release_zip") ($(stat -c %s "$release_zip") bytes):" \
    "$(for f in * docs/*; do if [[ -f $f ]]; then printf '%s %s, ' "$f" "$(stat -c %s "$f")"; fi; done | sed 's/, $//')"
bash "$root/scripts/check-imports.sh" "$work/release"

# Run from the unzipped folder: the service prints its usage byte for byte as
# the system tests expect it (tests/support/expected_usage.h), and the client
# starts and reports an unreachable pipe with its exit status 2.
c++ -std=c++20 -I "$root/tests" -x c++ -o "$work/expected-usage" - <<'EOF'
#include <iostream>
#include "support/expected_usage.h"
int main() { std::cout << brimlox::testsupport::kExpectedUsage; }
EOF
"$work/expected-usage" >"$work/expected-usage.txt"
status=0
"$build_dir/wine-run" ./brimlox-tun-service.exe help </dev/null >"$work/usage.txt" 2>"$work/usage.err" || status=$?
((status == 0)) || fail "the unzipped service's help ended with status $status: $(cat "$work/usage.err")"
cmp -s "$work/usage.txt" "$work/expected-usage.txt" ||
    fail "the unzipped service's usage differs: $(diff "$work/expected-usage.txt" "$work/usage.txt" || true)"
status=0
"$build_dir/wine-run" ./brimlox-tun-client.exe --pipe '\\.\pipe\brimlox-package-check-nobody' version \
    </dev/null >/dev/null 2>"$work/client.err" || status=$?
((status == 2)) || fail "the unzipped client ended with status $status, not 2: $(cat "$work/client.err")"
echo "check-package: the unzipped service prints its usage; the unzipped client runs"
