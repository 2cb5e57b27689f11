// brimlox-tun-client: sends one request to the service's pipe and prints the
// response line, or prints its own usage or version when asked. For people at
// a console and for scripts and tests. It sends
// only to the installed service, or with --debug-server to a server of its
// own user; anyone else who holds the pipe name gets nothing.
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/standard_stream_win.h"
#include "base/system_error_win.h"
#include "client/client_request.h"
#include "client/pipe_client_win.h"

namespace {

// A stop waits five seconds for the core before it ends it; leave room.
constexpr std::chrono::seconds kResponseTimeout{60};

void writeText(DWORD streamId, std::string_view text) { brimlox::StandardStream(streamId).write(text); }

std::string unreachableText(const brimlox::ClientInvocation& invocation, const brimlox::Error& failure) {
    std::string text = "Cannot reach " + invocation.pipePath + ": " + failure.message() + "\n";
    // No pipe of that name: nothing serves it, which the system's "file not
    // found" does not tell. A refused server or a busy pipe says enough.
    if (failure.systemCode() == ERROR_FILE_NOT_FOUND) text += brimlox::absentPipeHint(invocation.expectedServer);
    return text;
}

int sendRequest(const brimlox::ClientInvocation& invocation) {
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation.pipePath, invocation.expectedServer);
    if (client.failed()) {
        writeText(STD_ERROR_HANDLE, unreachableText(invocation, client.error()));
        return brimlox::kClientUnreachable;
    }
    brimlox::Result<std::string> response = client->request(invocation.requestLine, kResponseTimeout);
    if (response.failed()) {
        writeText(STD_ERROR_HANDLE,
                  "No response from " + invocation.pipePath + ": " + response.error().message() + "\n");
        return brimlox::kClientUnreachable;
    }
    writeText(STD_OUTPUT_HANDLE, *response + "\n");
    return brimlox::exitStatusForResponse(*response);
}

int runClient(const std::vector<std::string>& args) {
    brimlox::SystemClock clock;
    brimlox::Result<brimlox::ClientInvocation> invocation = brimlox::parseClientArguments(args, clock.wallSecondsNow());
    if (invocation.failed()) {
        writeText(STD_ERROR_HANDLE, invocation.error().message() + "\n\n" + brimlox::clientUsage());
        return brimlox::kClientUsageError;
    }
    switch (invocation->action) {
    case brimlox::ClientAction::PrintUsage:
        writeText(STD_OUTPUT_HANDLE, brimlox::clientUsage());
        return brimlox::kClientPrinted;
    case brimlox::ClientAction::PrintVersion:
        writeText(STD_OUTPUT_HANDLE, brimlox::clientVersionLine());
        return brimlox::kClientPrinted;
    case brimlox::ClientAction::SendRequest: break;
    }
    return sendRequest(*invocation);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(brimlox::fromWide(argv[i]));
    return runClient(args);
}
