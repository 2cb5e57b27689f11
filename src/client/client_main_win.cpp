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
// How often `log --follow` asks for new lines: well inside the service's
// 30 seconds between requests, and no load worth counting.
constexpr std::chrono::milliseconds kFollowPause{1000};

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

// One page of the log printed; the sequence number to ask after next, or the
// exit status when the request failed.
struct PageShown {
    bool ok = false;
    std::uint64_t next = 0;
    int exitStatus = 0;
};

PageShown showLogPage(brimlox::PipeClient& client, const brimlox::ClientInvocation& invocation,
                      const std::string& requestLine) {
    brimlox::Result<std::string> response = client.request(requestLine, kResponseTimeout);
    if (response.failed()) {
        writeText(STD_ERROR_HANDLE,
                  "No response from " + invocation.pipePath + ": " + response.error().message() + "\n");
        return {false, 0, brimlox::kClientUnreachable};
    }
    brimlox::Result<brimlox::LogPage> page = brimlox::logPageOfResponse(*response);
    if (page.failed()) {
        writeText(STD_OUTPUT_HANDLE, *response + "\n");
        return {false, 0, 1};  // a refusal, or a line that is no page
    }
    std::string text = page->lost > 0 ? brimlox::lostLinesNote(page->lost) : std::string();
    for (const brimlox::LoggedLine& line : page->lines) text += brimlox::formatLoggedLine(line);
    if (!text.empty()) writeText(STD_OUTPUT_HANDLE, text);
    return {true, page->next, 0};
}

// `log`: the lines kept, then with --follow, a request a second for the new
// ones on the same connection until the user interrupts it (Ctrl+C ends the
// process) or the service goes. Each wait is bounded: the response's by its
// timeout, the pause by its second.
int showLog(const brimlox::ClientInvocation& invocation) {
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation.pipePath, invocation.expectedServer);
    if (client.failed()) {
        writeText(STD_ERROR_HANDLE, unreachableText(invocation, client.error()));
        return brimlox::kClientUnreachable;
    }
    PageShown shown = showLogPage(*client, invocation, invocation.requestLine);
    brimlox::SystemClock clock;
    while (shown.ok && invocation.follow) {
        ::Sleep(static_cast<DWORD>(kFollowPause.count()));
        shown = showLogPage(*client, invocation, brimlox::getLogRequestLine(shown.next, clock.wallSecondsNow()));
    }
    return shown.exitStatus;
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
    case brimlox::ClientAction::ShowLog: return showLog(*invocation);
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
