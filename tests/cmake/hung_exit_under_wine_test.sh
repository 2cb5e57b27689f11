#!/usr/bin/env bash
# Under real Wine: a program whose main thread ended while another hangs is
# ended by the Wine runner within seconds, said so, and failed.
#
#   hung_exit_under_wine_test.sh <wine-run> <main_thread_exits.exe>
set -uo pipefail
runner=$1 program=$2
started=$SECONDS
status=0
stderr=$("$runner" "$program" 2>&1 >/dev/null) || status=$?
took=$((SECONDS - started))
problems=()
((status != 0)) || problems+=("status 0, expected a failure")
((took <= 30)) || problems+=("took $took s")
grep -qF "main thread ended 5 s ago, but its other threads" <<<"$stderr" || problems+=("standard error lacks the runner's line: '$stderr'")
if ((${#problems[@]})); then
    echo "FAILED: ${problems[*]}"
    exit 1
fi
echo "ok: ended with status $status after $took s"
