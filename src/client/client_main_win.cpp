// brimlox-tun-client: sends one request to the service's pipe and prints the
// response line. For people at a console and for scripts and tests. It sends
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

int runClient(const std::vector<std::string>& args) {
    brimlox::SystemClock clock;
    brimlox::Result<brimlox::ClientInvocation> invocation = brimlox::parseClientArguments(args, clock.wallSecondsNow());
    if (invocation.failed()) {
        writeText(STD_ERROR_HANDLE, invocation.error().message() + "\n\n" + brimlox::clientUsage());
        return brimlox::kClientUsageError;
    }
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation->pipePath, invocation->expectedServer);
    if (client.failed()) {
        writeText(STD_ERROR_HANDLE, "Cannot reach " + invocation->pipePath + ": " + client.error().message() + "\n");
        return brimlox::kClientUnreachable;
    }
    brimlox::Result<std::string> response = client->request(invocation->requestLine, kResponseTimeout);
    if (response.failed()) {
        writeText(STD_ERROR_HANDLE,
                  "No response from " + invocation->pipePath + ": " + response.error().message() + "\n");
        return brimlox::kClientUnreachable;
    }
    writeText(STD_OUTPUT_HANDLE, *response + "\n");
    return brimlox::exitStatusForResponse(*response);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(brimlox::fromWide(argv[i]));
    return runClient(args);
}
