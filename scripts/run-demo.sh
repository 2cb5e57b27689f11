#!/usr/bin/env bash
# Shows the service at work under Wine: installs what is missing, builds the
# Windows executables, starts "brimlox-tun-service.exe debug", runs a client
# session against it (version, status, start of a stand-in core that prints a
# few lines, status, stop, status), prints the service's console lines and
# shuts everything down.
#
#   scripts/run-demo.sh
#
# BRIMLOX_BUILD_ROOT chooses where the build tree goes (default: ./build).
set -euo pipefail
# Wine gives Everyone write access to a file or folder whose Unix mode lets
# others write, and the service refuses to start a core that others can
# change: the files the tests and the demo make must not be world-writable.
umask 022

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_root=${BRIMLOX_BUILD_ROOT:-$root/build}
build="$build_root/windows"

bash scripts/setup.sh
cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target brimlox-tun-service brimlox-tun-client test_core wine_keepalive

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
run="$build/wine-run"
service_exe="$build/src/app/brimlox-tun-service.exe"
client_exe="$build/src/client/brimlox-tun-client.exe"
core_exe="$build/tests/support/test_core/test_core.exe"

# One Wine session for the whole demo, as the test runner keeps one.
"$run" cmd /c exit 0 >/dev/null 2>&1 || true
wineserver -w
wineserver -p
"$run" "$build/tests/wine_keepalive.exe" </dev/null >/dev/null 2>&1 &
# Let the session's background processes come up now, writing nowhere.
"$run" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true

demo_dir=$(mktemp -d)
console="$demo_dir/service-console.txt"
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$demo_dir"
}
trap cleanup EXIT

# The stand-in core under a name of its own, so that the start's clean-up by
# image name touches nothing else; its "configuration" is the script it runs.
cp "$core_exe" "$demo_dir/demo_core.exe"
printf '%s\n' 'out demo core started' 'err a line on standard error' 'out TUN adapter ready' 'wait-forever' \
    >"$demo_dir/config.yaml"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

"$run" "$service_exe" debug >"$console" 2>&1 &
for _ in $(seq 1 150); do
    grep -q 'IPC server listening' "$console" && break
    sleep 0.2
done
if ! grep -q 'IPC server listening' "$console"; then
    echo "The service did not start listening:" >&2
    cat "$console" >&2
    exit 1
fi

# Debug mode is served by a console process of this user, not by the
# installed service, so the client is told to expect exactly that.
client() {
    echo "> brimlox-tun-client --debug-server $*"
    local status=0
    "$run" "$client_exe" --debug-server "$@" | tr -d '\r' || status=$?
    if ((status != 0)); then echo "  (exit status $status)"; fi
}

echo "== client session"
client version
client status
client start "$(windows_path "$demo_dir/demo_core.exe")" "$(windows_path "$demo_dir")" \
    "$(windows_path "$demo_dir/config.yaml")"
sleep 1
client status
client stop
client status

echo
echo "== service console"
cat "$console"
