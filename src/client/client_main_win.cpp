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

#include "base/constants.h"
#include "base/standard_stream_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "client/client_request.h"
#include "client/pipe_client_win.h"
#include "client/service_state_win.h"
#include "client/status_report.h"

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

// Standard input up to its first line feed or its end, and no more than one
// byte past the longest line the service takes, so that a longer line is
// told apart without reading all of it.
brimlox::Result<std::string> readStandardInput() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return brimlox::Error::failure("no standard input");
    constexpr std::size_t kMost = brimlox::kRequestLineLimit + 2;  // the line, a carriage return and one more
    std::string bytes;
    char chunk[32768];
    while (bytes.size() <= kMost && bytes.find('\n') == std::string::npos) {
        DWORD got = 0;
        if (!::ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer has closed its end
            return brimlox::systemError(code);
        }
        if (got == 0) break;
        bytes.append(chunk, got);
    }
    return bytes;
}

int sendRequest(const brimlox::ClientInvocation& invocation) {
    std::string line = invocation.requestLine;
    if (invocation.requestFromStandardInput) {
        brimlox::Result<std::string> input = readStandardInput();
        brimlox::Result<std::string> read =
            input.ok() ? brimlox::requestLineFromInput(*input) : brimlox::Result<std::string>(input.error());
        if (read.failed()) {
            writeText(STD_ERROR_HANDLE, "Cannot send: " + read.error().message() + "\n");
            return brimlox::kClientUsageError;
        }
        line = std::move(*read);
    }
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation.pipePath, invocation.expectedServer);
    if (client.failed()) {
        writeText(STD_ERROR_HANDLE, unreachableText(invocation, client.error()));
        return brimlox::kClientUnreachable;
    }
    // Written in pieces of at most 32 KiB, however long the line.
    brimlox::Result<std::string> response = client->request(line, kResponseTimeout);
    if (response.failed()) {
        writeText(STD_ERROR_HANDLE,
                  "No response from " + invocation.pipePath + ": " + response.error().message() + "\n");
        return brimlox::kClientUnreachable;
    }
    writeText(STD_OUTPUT_HANDLE, *response + "\n");
    return brimlox::exitStatusForResponse(*response);
}

// One page of the log; with the sequence number to ask after next, or the
// exit status when the request failed (its reason printed).
struct PageRead {
    bool ok = false;
    brimlox::LogPage page;
    int exitStatus = 0;
};

PageRead readLogPage(brimlox::PipeClient& client, const brimlox::ClientInvocation& invocation, std::uint64_t after) {
    brimlox::Result<std::string> response =
        client.request(brimlox::getLogRequestLine(after, brimlox::systemClock().wallSecondsNow()), kResponseTimeout);
    if (response.failed()) {
        writeText(STD_ERROR_HANDLE,
                  "No response from " + invocation.pipePath + ": " + response.error().message() + "\n");
        return {false, {}, brimlox::kClientUnreachable};
    }
    brimlox::Result<brimlox::LogPage> page = brimlox::logPageOfResponse(*response);
    if (page.failed()) {
        writeText(STD_OUTPUT_HANDLE, *response + "\n");
        return {false, {}, 1};  // a refusal, or a line that is no page
    }
    return {true, std::move(*page), 0};
}

void printLines(const std::vector<brimlox::LoggedLine>& lines, std::uint64_t lost) {
    std::string text = lost > 0 ? brimlox::lostLinesNote(lost) : std::string();
    for (const brimlox::LoggedLine& line : lines) text += brimlox::formatLoggedLine(line);
    if (!text.empty()) writeText(STD_OUTPUT_HANDLE, text);
}

// `log`: reads forward from the oldest line kept to the newest, page by
// page, keeping the newest lines asked for (with --all printing each page
// as it comes), and prints them; then with --follow, a request a second for
// the new ones on the same connection until the user interrupts it (Ctrl+C
// ends the process) or the service goes, each new line printed once. Each
// wait is bounded: the response's by its timeout, the pause by its second.
int showLog(const brimlox::ClientInvocation& invocation) {
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation.pipePath, invocation.expectedServer);
    if (client.failed()) {
        writeText(STD_ERROR_HANDLE, unreachableText(invocation, client.error()));
        return brimlox::kClientUnreachable;
    }
    brimlox::NewestLines newest(invocation.newest);
    std::uint64_t next = 0;
    for (;;) {
        PageRead read = readLogPage(*client, invocation, next);
        if (!read.ok) return read.exitStatus;
        if (!invocation.newest) {
            printLines(read.page.lines, read.page.lost);
        } else {
            newest.add(read.page.lines);
        }
        const bool atTheEnd = read.page.lines.empty() || read.page.next == next;
        next = read.page.next;
        if (atTheEnd) break;
    }
    if (invocation.newest) printLines({newest.lines().begin(), newest.lines().end()}, 0);
    while (invocation.follow) {
        brimlox::systemClock().sleepFor(kFollowPause);
        PageRead read = readLogPage(*client, invocation, next);
        if (!read.ok) return read.exitStatus;
        printLines(read.page.lines, read.page.lost);
        next = read.page.next;
    }
    return 0;
}

// `status`: the service manager's word on the service, then the core's state
// from the service itself. Exits 0 when both were learnt, 2 when the pipe
// could not be reached (what the service manager said is printed all the
// same), 1 when the service refused the request.
int showStatus(const brimlox::ClientInvocation& invocation) {
    const brimlox::ServiceState service = brimlox::queryServiceState();
    brimlox::CoreReport core;
    int exitStatus = 0;
    brimlox::Result<brimlox::PipeClient> client =
        brimlox::PipeClient::connect(invocation.pipePath, invocation.expectedServer);
    if (client.failed()) {
        core.error = "cannot reach " + invocation.pipePath + ": " + client.error().message();
        writeText(STD_ERROR_HANDLE, unreachableText(invocation, client.error()));
        exitStatus = brimlox::kClientUnreachable;
    } else if (brimlox::Result<std::string> response = client->request(invocation.requestLine, kResponseTimeout);
               response.failed()) {
        core.error = "no response from " + invocation.pipePath + ": " + response.error().message();
        exitStatus = brimlox::kClientUnreachable;
    } else if (brimlox::Result<brimlox::Response> decoded = brimlox::decodeResponse(*response);
               decoded.failed() || !decoded->success) {
        core.error = decoded.ok() ? decoded->error : "not a response: " + *response;
        exitStatus = 1;
    } else if (brimlox::Result<brimlox::ClashStatus> status = brimlox::decodeClashStatus(decoded->data);
               status.failed()) {
        core.error = "not a status: " + decoded->data;
        exitStatus = 1;
    } else {
        core.status = std::move(*status);
    }
    writeText(STD_OUTPUT_HANDLE,
              invocation.json ? brimlox::statusJson(service, core) : brimlox::statusText(service, core));
    return exitStatus;
}

int runClient(const std::vector<std::string>& args) {
    brimlox::Result<brimlox::ClientInvocation> invocation =
        brimlox::parseClientArguments(args, brimlox::systemClock().wallSecondsNow());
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
    case brimlox::ClientAction::ShowStatus: return showStatus(*invocation);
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
