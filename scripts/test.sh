#!/usr/bin/env bash
# Installs what is missing, builds both builds, runs every test, checks that
# the Windows executables import only system DLLs, that the release zips hold
# what they should and come out the same when built again elsewhere, and runs
# the fuzz targets for a bounded time. Exit status 0 only when all of it passed.
#
#   scripts/test.sh [all|format|native|tsan|windows|fuzz]      (default: all)
#
# BRIMLOX_BUILD_ROOT chooses where the build trees go (default: ./build).
# BRIMLOX_TEST_JOBS sets how many tests run at once (default: the number of
# processors); BRIMLOX_TEST_REPEAT runs the Windows tests that many times in
# a row (default 1) and ends by saying how many runs passed and which tests
# failed in which run, to shake out tests that fail only under load:
#
#   BRIMLOX_TEST_REPEAT=5 BRIMLOX_TEST_JOBS=16 scripts/test.sh windows
set -euo pipefail
# Wine gives Everyone write access to a file or folder whose Unix mode lets
# others write, and the service refuses to start a core that others can
# change: the files the tests and the demo make must not be world-writable.
umask 022

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
what=${1:-all}
build_root=${BRIMLOX_BUILD_ROOT:-$root/build}
jobs=${BRIMLOX_TEST_JOBS:-$(nproc)}
repeat=${BRIMLOX_TEST_REPEAT:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "BRIMLOX_TEST_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "BRIMLOX_TEST_REPEAT must be a positive number, not '$repeat'" >&2; exit 2; }

bash scripts/setup.sh

run_format() {
    echo "== format (clang-format --dry-run -Werror)"
    find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 clang-format --dry-run -Werror
    run_handoff_check
}

# A connection is handed on by moving its turn (into an operation, the
# command queue, a free); a turn used after that could reach a connection
# that another thread has freed. clang-tidy's use-after-move check finds such
# a use of a named turn in the pipe code, compiled as the Windows build sees
# it (the MinGW headers); a turn that was emptied some other way stops the
# process when used (pipe/connection_life.h).
run_handoff_check() {
    echo "== hand-offs in the pipe code (clang-tidy bugprone-use-after-move)"
    local gcc_include
    gcc_include=$(x86_64-w64-mingw32-g++-posix -print-file-name=include)
    local findings
    # Its count of the warnings it was told to ignore is left out; a finding is shown whole.
    if ! findings=$(clang-tidy --quiet --checks='-*,bugprone-use-after-move' --warnings-as-errors='*' \
        src/pipe/*.cpp -- --target=x86_64-w64-mingw32 -std=c++20 -nostdinc++ \
        -isystem "$gcc_include/c++" -isystem "$gcc_include/c++/x86_64-w64-mingw32" \
        -isystem "$gcc_include/c++/backward" -Isrc \
        -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX 2>&1); then
        grep -v ' warnings\? generated\.$' <<<"$findings" >&2
        return 1
    fi
}

run_native() {
    echo "== native build (AddressSanitizer, UndefinedBehaviorSanitizer)"
    cmake --preset native -B "$build_root/native" >/dev/null
    cmake --build "$build_root/native" -j "$(nproc)"
    ctest --test-dir "$build_root/native" -j "$jobs" --output-on-failure
}

# The portable code again, built with ThreadSanitizer: the tests that run
# threads at once (a connection's life, the log ring, the budget's sink, the
# manager on its fake platform, the service logic) fail on any data race or
# lock-order inversion it sees. No suppressions: a finding is fixed. The Wine
# runner's own test is a shell script with nothing to instrument.
run_tsan() {
    echo "== race detector (ThreadSanitizer) over the portable code"
    cmake --preset tsan -B "$build_root/tsan" >/dev/null
    cmake --build "$build_root/tsan" -j "$(nproc)"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
        ctest --test-dir "$build_root/tsan" -j "$jobs" --output-on-failure -E '^WineRun\.'
}

# The Wine runner writes one line for each Wine start it tried again, because
# Wine ended it before it printed anything (cmake/wine-run.sh.in); the test
# command says at its end how many there were, and which.
wine_retry_log="$build_root/windows/wine-retries.log"
wine_retries_reported=
report_wine_retries() {
    [[ -n $wine_retries_reported ]] && return
    wine_retries_reported=yes
    local count=0
    [[ -f $wine_retry_log ]] && count=$(grep -c 'started again$' "$wine_retry_log" || true)
    echo "== Wine starts tried again after Wine ended them before they printed anything: $count"
    [[ -s $wine_retry_log ]] && sed 's/^/   /' "$wine_retry_log"
    return 0
}

# Runs the Windows tests `repeat` times, each with `jobs` at once, and says
# at the end how many runs passed and which tests failed in which run. Fails
# when any run failed.
run_windows_tests() {
    local events=$1 run passed=0 failed_runs=() summary=()
    local failed_list="$build_root/windows/Testing/Temporary/LastTestsFailed.log"
    for ((run = 1; run <= repeat; run++)); do
        ((repeat > 1)) && echo "== Windows tests, run $run of $repeat ($jobs at once)"
        rm -f "$failed_list"
        local started=$SECONDS status=0
        BRIMLOX_WINE_EVENTS_LOG="$events" ctest --test-dir "$build_root/windows" -j "$jobs" --output-on-failure ||
            status=$?
        local took=$((SECONDS - started))
        if ((status == 0)); then
            passed=$((passed + 1))
            summary+=("run $run: passed in $took s")
        else
            failed_runs+=("$run")
            local names="(no list of failed tests)"
            # CTest lists them as "number:name", one a line.
            [[ -s $failed_list ]] && names=$(cut -d: -f2- "$failed_list" | paste -sd ' ')
            summary+=("run $run: FAILED in $took s: $names")
        fi
    done
    if ((repeat > 1)); then
        echo "== Windows tests: $passed of $repeat runs passed ($jobs at once)"
        printf '   %s\n' "${summary[@]}"
    fi
    ((${#failed_runs[@]} == 0))
}

run_windows() {
    echo "== windows build (MinGW-w64, tests under Wine)"
    cmake --preset windows -B "$build_root/windows" >/dev/null
    cmake --build "$build_root/windows" -j "$(nproc)"
    bash scripts/check-imports.sh "$build_root/windows"
    : >"$wine_retry_log"
    export WINEPREFIX="$build_root/windows/wineprefix"
    # Keep one Wine session alive for the whole run, with its background
    # processes started here and writing nowhere: test programs then start
    # fast, their output pipes are not held open by Wine's own processes, and
    # services that tests register live until the run ends.
    "$build_root/windows/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true
    # A session of its own: Wine's service manager, and every service it
    # starts, writes Wine's debug output to the standard error of the
    # session's first process. A server left from an earlier run (or kept with
    # `wineserver -p`) would keep an earlier service manager and its output.
    wineserver -k 2>/dev/null || true
    wineserver -w
    trap 'WINEPREFIX="$build_root/windows/wineprefix" wineserver -k 2>/dev/null || true; report_wine_retries' EXIT
    # The first process turns on the channel on which Wine's ReportEventW
    # prints every event record (the event log itself keeps nothing); the
    # service tests read it from this file.
    local events="$build_root/windows/wine-events.log" ready="$build_root/windows/wine-session.ready"
    rm -f "$ready"
    BRIMLOX_WINEDEBUG=-all,+pid,trace+eventlog,warn+eventlog,err+eventlog \
        "$build_root/windows/wine-run" "$build_root/windows/tests/wine_keepalive.exe" </dev/null >"$ready" 2>"$events" &
    # Another Wine process started before the keepalive runs could become the
    # session's first process instead.
    for _ in $(seq 1 600); do
        [[ -s $ready ]] && break
        sleep 0.2
    done
    [[ -s $ready ]] || { echo "the Wine session's keepalive did not start" >&2; exit 1; }
    # Wait until the session's background processes are up, started by the
    # keepalive or by this command, so none of them is started later by a test
    # program and holds that program's output pipe open.
    "$build_root/windows/wine-run" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
    run_windows_tests "$events"

    echo "== release zips, checked unzipped"
    cmake --build "$build_root/windows" --target package >/dev/null
    bash scripts/check-package.sh "$build_root/windows"

    echo "== the release built again in another folder, compared byte for byte"
    local started=$SECONDS
    bash scripts/check-reproducible.sh "$build_root/windows" "$build_root/windows-rebuild"
    echo "check-reproducible: the rebuild added $((SECONDS - started)) s"
}

run_fuzz() {
    echo "== fuzz targets (libFuzzer, bounded run)"
    cmake --preset fuzz -B "$build_root/fuzz" >/dev/null
    cmake --build "$build_root/fuzz" -j "$(nproc)"
    bash scripts/run-fuzz.sh "$build_root/fuzz" "${BRIMLOX_FUZZ_SECONDS:-30}"
}

case "$what" in
    format) run_format ;;
    native) run_native ;;
    tsan) run_tsan ;;
    windows) run_windows ;;
    fuzz) run_fuzz ;;
    all)
        run_format
        run_native
        run_tsan
        run_windows
        run_fuzz
        ;;
    *)
        echo "usage: scripts/test.sh [all|format|native|tsan|windows|fuzz]" >&2
        exit 2
        ;;
esac
if [[ $what == all || $what == windows ]]; then report_wine_retries; fi
echo "== all checks passed ($what)"
