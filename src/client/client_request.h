#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server_check.h"

namespace brimlox {

// What one run of the command-line client does: which pipe it opens, which
// server it accepts there, and the one request line (without its line feed)
// it sends.
struct ClientInvocation {
    std::string pipePath;
    ExpectedServer expectedServer = ExpectedServer::InstalledService;
    std::string requestLine;
};

// Reads the client's arguments (the program name left out):
//   [--pipe <path>] [--debug-server]
//   version | status | stop | start <binary> <config-dir> <config-file> | send <raw line>
// The options come before the command, in any order, each at most once.
// Every built request carries nowSeconds as its timestamp; a raw line is sent
// exactly as given.
Result<ClientInvocation> parseClientArguments(const std::vector<std::string>& args, std::int64_t nowSeconds);

// The usage text printed on a wrong command line.
std::string clientUsage();

// The client's exit status for a response line: 0 when it reports success,
// 1 otherwise (a failure, or a line that is not a response at all).
int exitStatusForResponse(std::string_view responseLine);

// Exit statuses beyond the response's own verdict: the pipe cannot be
// reached, or its server is not the expected one.
inline constexpr int kClientUnreachable = 2;
inline constexpr int kClientUsageError = 2;

}  // namespace brimlox
