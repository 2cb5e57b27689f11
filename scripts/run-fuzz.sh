#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from the
# seed corpus kept in the repository. A crash or sanitizer report fails the run.
set -euo pipefail
build_dir=$1
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)

shopt -s nullglob
targets=("$build_dir"/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
    echo "run-fuzz: no fuzz targets in $build_dir/fuzz" >&2
    exit 1
fi
per_target=$(( seconds / ${#targets[@]} ))
(( per_target < 5 )) && per_target=5
for target in "${targets[@]}"; do
    [[ -x $target && -f $target ]] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    cp -r "$root/fuzz/corpus/${name#fuzz_}/." "$work/" 2>/dev/null || true
    echo "run-fuzz: $name for ${per_target}s"
    "$target" -max_total_time="$per_target" -print_final_stats=0 -max_len=8192 "$work" 2>"$work.log" || {
        tail -n 60 "$work.log" >&2
        exit 1
    }
    rm -rf "$work" "$work.log"
done
echo "run-fuzz: all targets ran clean"
