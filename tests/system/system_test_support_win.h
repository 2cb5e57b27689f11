#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <vector>
#include <optional>
#include <regex>
#include <string>

#include "base/constants.h"
#include "base/system_clock.h"
#include "client/pipe_client_win.h"
#include "support/answer_record_win.h"
#include "support/child_process_win.h"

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

inline const std::string kVersionResponse =
    R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})";
inline const std::string kIdleStatusResponse = R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})";
inline const std::string kNotRunningResponse = R"({"success":true,"data":{"message":"Clash not running"}})";
// The answer of get_status once the core of that pid has ended as named,
// when and after how long the real clocks say.
inline std::regex stoppedStatusShape(const std::string& pid, const std::string& ended) {
    return std::regex(R"(\{"success":true,"data":\{"running":false,"pid":0,"uptime":0,"last_exit":\{"pid":)" + pid +
                      R"(,"code":[0-9]+,"ended":")" + ended + R"(","at":[0-9]+,"ran_ms":[0-9]+\}\}\})");
}

// A stale timestamp's refusal up to the service's time, and after it.
inline const std::string kStalePrefix =
    R"({"success":false,"error":"Request timestamp invalid or expired","code":"stale_timestamp","server_time":)";
inline const std::string kStaleSuffix = R"(,"window":{"behind":30,"ahead":5}})";
inline std::string staleResponseAt(std::int64_t serverTime) {
    return kStalePrefix + std::to_string(serverTime) + kStaleSuffix;
}
// Whether the line is that refusal, with whatever time the service read.
inline bool isStaleResponse(const std::string& line) {
    if (!line.starts_with(kStalePrefix) || !line.ends_with(kStaleSuffix)) return false;
    const std::string time = line.substr(kStalePrefix.size(), line.size() - kStalePrefix.size() - kStaleSuffix.size());
    return !time.empty() && time.find_first_not_of("0123456789") == std::string::npos;
}

// Matched character for character, both to detect readiness and to strip the prefix, so any change
// to the service's startup lines must be repeated here. The pipe name is spelled out and has to
// agree with kPipeName, which connect() uses.
inline const std::string kDebugBanner =
    "Running in debug mode. Press Ctrl+C to exit.\n"
    "Listening on named pipe: \\\\.\\pipe\\brimlox-tun-service\n"
    "brimlox_tun_service.info(1): IPC server listening on \\\\.\\pipe\\brimlox-tun-service\n";

// A client of the service for the system tests: PipeClient's calls, with
// every answer it reads kept (recordAnswer) beside the request line it
// answers, the oldest one sent and not yet answered.
class SystemClient {
public:
    explicit SystemClient(PipeClient client) : client_(std::move(client)) {}

    Error send(std::string_view bytes) {
        for (const char c : bytes) {
            if (c != '\n') {
                unfinished_.push_back(c);
                continue;
            }
            sent_.push_back(std::move(unfinished_));
            unfinished_.clear();
        }
        return client_.send(bytes);
    }
    Result<std::string> readLine(std::chrono::milliseconds timeout) {
        Result<std::string> line = client_.readLine(timeout);
        if (line.ok()) {
            recordAnswer(sent_.empty() ? std::string() : sent_.front(), *line);
            if (!sent_.empty()) sent_.pop_front();
        }
        return line;
    }
    Result<std::string> request(std::string_view line, std::chrono::milliseconds timeout) {
        if (Error sent = send(std::string(line) + "\n"); sent.failed()) return sent;
        return readLine(timeout);
    }
    void close() noexcept { client_.close(); }
    HANDLE nativeHandle() const noexcept { return client_.nativeHandle(); }

private:
    PipeClient client_;
    std::deque<std::string> sent_;  // request lines not yet answered
    std::string unfinished_;        // bytes sent after the last line feed
};

// A connection to the server of the real pipe name, the installed service
// or one of this user, waiting for it as connectWhenReady does.
inline Result<SystemClient> connectToService(ExpectedServer expected, std::chrono::milliseconds patience) {
    Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, expected, patience);
    if (client.failed()) return client.error();
    return SystemClient(std::move(*client));
}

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

    SystemClient connect() const {
        Result<SystemClient> client = connectToService(ExpectedServer::SameUser, 20s);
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

// Runs the program to its end; with inputFile, that file is its standard
// input. What it prints is not kept: for a client talking to another server
// than ours.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::wstring& inputFile = {}) {
    ChildProcess::Options options;
    options.standardInputFile = inputFile;
    Result<ChildProcess> child = ChildProcess::start(program, args, options);
    if (child.failed()) {
        ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
        return {};
    }
    std::optional<DWORD> status = child->waitForExit(60s);
    if (!status) {
        ADD_FAILURE() << program << " did not end";
        return {};
    }
    return ProgramRun{*status, child->standardOutput(), child->standardError()};
}

// runProgram, with every answer of the service that the client printed
// (one a line, as it came) kept for the schema check.
inline ProgramRun runToEnd(const std::string& program, const std::vector<std::string>& args,
                           const std::wstring& inputFile = {}) {
    ProgramRun run = runProgram(program, args, inputFile);
    if (program != clientExecutable()) return run;
    std::size_t begin = 0;
    for (std::size_t end = run.out.find('\n'); end != std::string::npos; end = run.out.find('\n', begin)) {
        const std::string_view line = std::string_view(run.out).substr(begin, end - begin);
        if (line.starts_with(R"({"success":)")) recordAnswer("", line);
        begin = end + 1;
    }
    return run;
}

}  // namespace brimlox::testsupport
