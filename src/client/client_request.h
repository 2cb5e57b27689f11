#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server_check.h"
#include "protocol/records.h"

namespace brimlox {

// What one run of the command-line client does besides a request: print
// something of its own and exit without opening the pipe.
enum class ClientAction {
    SendRequest,
    PrintUsage,
    PrintVersion,
    // get_log: prints the newest lines the service keeps (or all of them),
    // and with follow asks again for new ones until interrupted.
    ShowLog,
    // The service manager's state of the service and get_status's answer,
    // in one place.
    ShowStatus,
};

// How many of the newest lines `log` prints unless told otherwise.
inline constexpr std::size_t kDefaultNewestLines = 50;

// What one run of the command-line client does: which pipe it opens, which
// server it accepts there, and the one request line (without its line feed)
// it sends. Only SendRequest uses the other fields.
struct ClientInvocation {
    ClientAction action = ClientAction::SendRequest;
    std::string pipePath;
    ExpectedServer expectedServer = ExpectedServer::InstalledService;
    std::string requestLine;  // with ShowLog: the first request
    bool follow = false;      // with ShowLog
    // With ShowLog: how many of the newest lines to print; none: all of them.
    std::optional<std::size_t> newest = kDefaultNewestLines;
    bool json = false;  // with ShowStatus: one JSON object for scripts
    // With SendRequest: the line is read from standard input (`send -`).
    bool requestFromStandardInput = false;
};

// Reads the client's arguments (the program name left out):
//   [--pipe <path>] [--debug-server]
//   version | status [--json] | stop | start <binary> <config-dir> <config-file> | send <raw line> | send -
//   | log [-n N | --all] [--follow]
// The options come before the command, in any order, each at most once.
// Every built request carries nowSeconds as its timestamp; a raw line is sent
// exactly as given.
// --help, -h or help in place of an option or of the command asks for the
// usage, --version for the client's own version. The first of them ends the
// reading and whatever follows is ignored: someone who types `help start`
// wants the usage, not a complaint about an extra argument.
Result<ClientInvocation> parseClientArguments(const std::vector<std::string>& args, std::int64_t nowSeconds);

// The usage text: on standard output when asked for, on standard error after
// the complaint about a wrong command line.
std::string clientUsage();

// What --version prints: the client's name and the release's version.
std::string clientVersionLine();

// The line printed below "Cannot reach <pipe>: <reason>" when no pipe of that
// name exists: what that usually means for the server the client expects,
// and how to check it. The system's own text ("File not found.") leaves a
// user at a loss.
std::string absentPipeHint(ExpectedServer expected);

// The get_log request for the lines after sequence number `after`.
std::string getLogRequestLine(std::uint64_t after, std::int64_t nowSeconds);

// How `log` shows one kept line: its time (UTC), level and text, as
//   2027-01-02 20:33:00 warning [Clash ERR] ...
// with a line feed; line feeds inside the text go on in lines that begin
// "    | ", so that no line looks like one of its own.
std::string formatLoggedLine(const LoggedLine& line);

// A text of the core as a console may show it: every other control
// character (C0, DEL and the C1 ones a terminal may act on) written as an
// escape, \r, \t, \x1b, \u009b and so on, so that none reaches the console raw
// (a carriage return would overwrite the line, an escape sequence recolour
// or move the cursor). A backslash stays as it is.
std::string shownText(std::string_view text);

// A Unix time as `log` and `status` print it: "2027-01-02 20:33:00" (UTC).
std::string utcTimeText(std::int64_t unixSeconds);

// The newest lines of those handed in, as many as asked for (every one
// when none is given), in order.
class NewestLines {
public:
    explicit NewestLines(std::optional<std::size_t> keep) : keep_(keep) {}
    void add(const std::vector<LoggedLine>& lines);
    const std::deque<LoggedLine>& lines() const noexcept { return lines_; }

private:
    std::optional<std::size_t> keep_;
    std::deque<LoggedLine> lines_;
};

// The request line of `send -`, from what standard input held up to the
// first line feed (or its end), which is left out, with a carriage return
// before it; at most the service's limit of kRequestLineLimit bytes. Fails
// on an empty input or a longer line.
Result<std::string> requestLineFromInput(std::string_view input);

// What `log` prints before a page whose lost count is not 0.
std::string lostLinesNote(std::uint64_t lost);

// The page of a get_log response line; a failure carries the response's own
// error, or says why the line is no page.
Result<LogPage> logPageOfResponse(std::string_view responseLine);

// The client's exit status for a response line: 0 when it reports success,
// 1 otherwise (a failure, or a line that is not a response at all).
int exitStatusForResponse(std::string_view responseLine);

// Exit statuses beyond the response's own verdict: the usage or version was
// asked for; the pipe cannot be reached, or its server is not the expected
// one; the command line is wrong.
inline constexpr int kClientPrinted = 0;  // the usage or the version, as asked
inline constexpr int kClientUnreachable = 2;
inline constexpr int kClientUsageError = 2;

}  // namespace brimlox
