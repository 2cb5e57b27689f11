#!/usr/bin/env bash
# The Wine runner's rule on Wine's early deaths, checked against a stand-in
# `wine` that fails as told: a start that failed without printing anything is
# tried again, at most three starts in all, and each retry is written down; a
# start that printed anything keeps its status and is never repeated. The
# streams and the standard input pass through unchanged. A program whose main
# thread ended while another hangs is ended, said so, and failed, not retried.
#
#   wine_run_test.sh <path of cmake/wine-run.sh.in> <path of main_thread_exits>
set -uo pipefail
template=$1
export MAIN_THREAD_EXITS=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.brimlox-ready"
sed -e "s|@BRIMLOX_WINE_PREFIX@|$work/prefix|" -e "s|@BRIMLOX_WINE_RETRY_LOG@|$work/retries.log|" \
    "$template" >"$work/wine-run"
chmod +x "$work/wine-run"

# The stand-in: its first `$SILENT_DEATHS` starts end with status 1 and no
# output; later ones act out `$1`.
cat >"$work/bin/wine" <<'STANDIN'
#!/usr/bin/env bash
starts=$(($(cat "$STARTS_FILE" 2>/dev/null || echo 0) + 1))
echo "$starts" >"$STARTS_FILE"
((starts <= SILENT_DEATHS)) && exit 1
case $1 in
    pass) echo "out line"; echo "err line" >&2; exit 0 ;;
    fail-loudly) echo "a failure of ours" >&2; exit 3 ;;
    fail-silently) exit 1 ;;
    echo-input) cat; exit 0 ;;
    hang-after-main-thread) exec "$MAIN_THREAD_EXITS" ;;
esac
STANDIN
chmod +x "$work/bin/wine"

# expect NAME SILENT_DEATHS ACTION STATUS STARTS RETRY_LINES STDOUT STDERR_HAS
expect() {
    local name=$1 deaths=$2 action=$3 want_status=$4 want_starts=$5 want_retries=$6 want_out=$7 want_err=$8
    rm -f "$work/starts" "$work/retries.log"
    local status=0
    local started=$SECONDS
    # The bound keeps a runner that misses a hang from hanging this test.
    printf 'from the caller\n' |
        PATH="$work/bin:$PATH" STARTS_FILE="$work/starts" SILENT_DEATHS=$deaths \
            timeout 40 "$work/wine-run" "$action" >"$work/stdout" 2>"$work/stderr" || status=$?
    local starts retries
    starts=$(cat "$work/starts" 2>/dev/null || echo 0)
    retries=$(grep -c 'started again$' "$work/retries.log" 2>/dev/null || true)
    local problems=()
    ((status == want_status)) || problems+=("status $status, expected $want_status")
    ((SECONDS - started <= 20)) || problems+=("took $((SECONDS - started)) s")
    ((starts == want_starts)) || problems+=("$starts starts, expected $want_starts")
    ((${retries:-0} == want_retries)) || problems+=("${retries:-0} retries written down, expected $want_retries")
    [[ $(cat "$work/stdout") == "$want_out" ]] || problems+=("standard output '$(cat "$work/stdout")', expected '$want_out'")
    grep -qF -- "$want_err" "$work/stderr" || problems+=("standard error lacks '$want_err': '$(cat "$work/stderr")'")
    if ((${#problems[@]})); then
        echo "FAILED $name: ${problems[*]}"
        failures=$((failures + 1))
    else
        echo "ok     $name"
    fi
}

expect "a start that works runs once"                0 pass          0 1 0 "out line"        "err line"
expect "two silent deaths, then the program runs"    2 pass          0 3 2 "out line"        "attempt 2 of 3): started again"
expect "three silent deaths fail the run"            5 pass          1 3 2 ""                "printed nothing in all 3 attempts"
expect "a program that fails silently is tried 3x"   0 fail-silently 1 3 2 ""                "given up"
expect "a failure that printed is never repeated"    0 fail-loudly   3 1 0 ""                "a failure of ours"
expect "the caller's input reaches the program"      1 echo-input    0 2 1 "from the caller" "started again"
expect "a hung exit is ended and failed, not retried" 0 hang-after-main-thread 137 1 0 "started" "main thread ended 5 s ago, but its other threads (1) still run; ending it as failed"

((failures == 0)) || exit 1
