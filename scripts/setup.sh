#!/usr/bin/env bash
# Installs what this project needs on a Debian machine and nothing else.
# Idempotent and quiet when everything is present; runs 'apt-get update' only
# when something is missing.
set -euo pipefail

packages=(
    cmake
    g++
    make
    mingw-w64
    g++-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64
    wine
    wine64
    googletest
    clang
    clang-format
    clang-tidy   # the hand-off check over the pipe code (scripts/test.sh format)
    libclang-rt-14-dev
    util-linux   # flock, used by the Wine runner
    zip          # the release zips, written the same way on every machine
    python3-jsonschema  # checks the answers against docs/protocol.schema.json
    python3      # the documentation's check of its links and file names
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
