#!/usr/bin/env bash
# Prints the service's version as the source states it (major.minor.patch);
# the release zips are named after it. Fails when the line is not found.
#
#   scripts/source-version.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^inline constexpr std::string_view kServiceVersion = "\([0-9]*\.[0-9]*\.[0-9]*\)";$/\1/p' \
    "$root/src/base/version.h")
if [[ -z $version ]]; then
    echo "no version in src/base/version.h" >&2
    exit 1
fi
echo "$version"
