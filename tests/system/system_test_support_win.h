/*
 * Runs the real executables as child processes for system tests and builds the text that tests
 * send and compare. A long-running service goes through DebugService: start() launches it and
 * returns an object only once the banner has appeared, after which connect() opens pipe clients
 * and logSinceBanner() reads what followed. A program that ends by itself goes through runToEnd(),
 * which gathers its exit status and both output streams. Failures are recorded with ADD_FAILURE,
 * which does not stop the test, so callers still have to check what they get back.
 */
#pragma once

#include <windows.h>

#include <chrono>
#include <gtest/gtest.h>
#include <vector>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/constants.h"
#include "support/child_process_win.h"
#include "client/pipe_client_win.h"

namespace brimlox::testsupport {

using namespace std::chrono_literals;

inline std::string serviceExecutable() { return toWindowsPath(BRIMLOX_SERVICE_EXE); }
inline std::string clientExecutable() { return toWindowsPath(BRIMLOX_CLIENT_EXE); }
inline std::string testCoreExecutable() { return toWindowsPath(BRIMLOX_TEST_CORE_EXE); }

inline std::int64_t nowSeconds() { return SystemClock().wallSecondsNow(); }

// A request line (without its line feed) with the given timestamp.
inline std::string requestAt(const std::string& command, std::int64_t timestamp) {
    // The command is pasted in without JSON escaping, so a quote or backslash in it changes the
    // JSON itself. requestAt("status", 5) gives {"command":"status","timestamp":5}.
    return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(timestamp) + "}";
}
inline std::string request(const std::string& command) { return requestAt(command, nowSeconds()); }

inline const std::string kVersionResponse = R"({"success":true,"data":{"service_version":"1.0.0"}})";
inline const std::string kIdleStatusResponse = R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})";
inline const std::string kNotRunningResponse = R"({"success":true,"data":{"message":"Clash not running"}})";
inline const std::string kStaleResponse = R"({"success":false,"error":"Request timestamp invalid or expired"})";

// Matched character for character, both to detect readiness and to strip the prefix, so any change
// to the service's startup lines must be repeated here. The pipe name is spelled out and has to
// agree with kPipeName, which connect() uses.
inline const std::string kDebugBanner =
    "Running in debug mode. Press Ctrl+C to exit.\n"
    "Listening on named pipe: \\\\.\\pipe\\brimlox-tun-service\n"
    "brimlox_tun_service.info(1): IPC server listening on \\\\.\\pipe\\brimlox-tun-service\n";

// The real executable in debug mode on the real pipe name, ready for clients.
class DebugService {
public:
    static std::optional<DebugService> start() {
        Result<ChildProcess> process = ChildProcess::start(serviceExecutable(), {"debug"});
        if (process.failed()) {
            ADD_FAILURE() << "cannot start " << serviceExecutable() << ": " << process.error().message();
            return std::nullopt;
        }
        if (!process->waitForOutput(kDebugBanner, 20s)) {
            ADD_FAILURE() << "no listening line; output so far:\n" << process->outputSoFar();
            return std::nullopt;
        }
        return DebugService(std::move(*process));
    }

    PipeClient connect() const {
        Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 20s);
        if (client.failed()) ADD_FAILURE() << "cannot connect: " << client.error().message();
        return std::move(client.value());
    }

    // The console lines logged after the banner.
    std::string logSinceBanner() const {
        const std::string all = process_.outputSoFar();
        // If the output does not begin with the banner, the marker plus the whole output is
        // returned, so a comparison fails with the evidence visible.
        return all.starts_with(kDebugBanner) ? all.substr(kDebugBanner.size()) : "<banner missing> " + all;
    }

    ChildProcess& process() { return process_; }

private:
    // Private, so outside code obtains an instance only through start(), after the banner was
    // seen.
    explicit DebugService(ChildProcess process) : process_(std::move(process)) {}
    ChildProcess process_;
};

struct ProgramRun {
    // Stays at this value when the program could not start or did not end in time, so a check for
    // status 0 or 1 fails too.
    DWORD status = 0xffffffff;
    std::string out;
    std::string err;
};

inline ProgramRun runToEnd(const std::string& program, const std::vector<std::string>& args) {
    Result<ChildProcess> child = ChildProcess::start(program, args);
    if (child.failed()) {
        ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
        return {};
    }
    std::optional<DWORD> status = child->waitForExit(60s);
    if (!status) {
        ADD_FAILURE() << program << " did not end";
        return {};
    }
    // Both streams are read only after the exit was observed.
    return ProgramRun{*status, child->standardOutput(), child->standardError()};
}

}  // namespace brimlox::testsupport
