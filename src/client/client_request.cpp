#include "client/client_request.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <span>

#include "base/constants.h"
#include "base/version.h"
#include "protocol/records.h"

namespace brimlox {

namespace {

constexpr std::string_view kPipeOption = "--pipe";
constexpr std::string_view kDebugServerOption = "--debug-server";
constexpr std::string_view kLogCommand = "log";
constexpr std::string_view kFollowOption = "--follow";
constexpr std::string_view kAllOption = "--all";
constexpr std::string_view kCountOption = "-n";
constexpr std::string_view kStatusCommand = "status";
constexpr std::string_view kJsonOption = "--json";
constexpr std::string_view kSendCommand = "send";
constexpr std::string_view kStandardInputOperand = "-";

// The words that make the client print something of its own instead of
// sending a request, wherever an option or the command may stand.
struct InformationWord {
    std::string_view word;
    ClientAction action;
};

// Both the option loop and the command lookup search this table, so a word added here works in
// either place.
constexpr std::array<InformationWord, 4> kInformationWords{{
    {"--help", ClientAction::PrintUsage},
    {"-h", ClientAction::PrintUsage},
    {"help", ClientAction::PrintUsage},
    {"--version", ClientAction::PrintVersion},
}};

const InformationWord* findInformationWord(std::string_view word) {
    for (const InformationWord& information : kInformationWords)
        if (information.word == word) return &information;
    return nullptr;
}

ClientInvocation informationInvocation(const InformationWord& information) {
    ClientInvocation invocation;
    // The other fields keep their defaults, so a pipe path read before the word is dropped.
    invocation.action = information.action;
    return invocation;
}

// One row per command of the client: how many operands it takes and the
// request it sends. A raw line has no command of its own.
struct ClientCommand {
    std::string_view name;
    std::size_t operands;
    std::string_view requestCommand;  // empty: the operand is sent as it is
};

constexpr std::array<ClientCommand, 4> kClientCommands{{
    {"version", 0, "get_version"},
    {"stop", 0, "stop_clash"},
    {"start", 3, "start_clash"},
    {"send", 1, ""},
}};

const ClientCommand* findClientCommand(std::string_view name) {
    for (const ClientCommand& command : kClientCommands)
        if (command.name == name) return &command;
    return nullptr;
}

Error usageError(std::string what) { return Error::failure(std::move(what)); }

// A count of lines: decimal digits only, 1 or more, within reason.
std::optional<std::size_t> lineCount(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::size_t count = std::stoul(text);
    if (count == 0) return std::nullopt;
    return count;
}

// `log [-n N | --all] [--follow]`: the operands after the command's name,
// in any order, each at most once.
Result<ClientInvocation> logInvocation(ClientInvocation invocation, std::span<const std::string> operands,
                                       std::int64_t nowSeconds) {
    bool countGiven = false, allGiven = false;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (operands[i] == kFollowOption && !invocation.follow) {
            invocation.follow = true;
        } else if (operands[i] == kAllOption && !allGiven && !countGiven) {
            allGiven = true;
            invocation.newest = std::nullopt;
        } else if (operands[i] == kCountOption && !countGiven && !allGiven) {
            if (i + 1 >= operands.size()) return usageError("-n needs a number of lines");
            const std::optional<std::size_t> count = lineCount(operands[++i]);
            if (!count) return usageError("-n takes a number of lines from 1 to 999999999, not '" + operands[i] + "'");
            countGiven = true;
            invocation.newest = *count;
        } else {
            return usageError("'log' takes -n N or --all, and --follow, each once");
        }
    }
    invocation.action = ClientAction::ShowLog;
    invocation.requestLine = getLogRequestLine(0, nowSeconds);
    return invocation;
}

// `status [--json]`.
Result<ClientInvocation> statusInvocation(ClientInvocation invocation, std::span<const std::string> operands,
                                          std::int64_t nowSeconds) {
    if (operands.size() > 1 || (operands.size() == 1 && operands[0] != kJsonOption))
        return usageError("'status' takes only --json");
    invocation.action = ClientAction::ShowStatus;
    invocation.json = !operands.empty();
    invocation.requestLine = *encodeRequest(Request{"get_status", {}, nowSeconds});  // no payload: always valid
    return invocation;
}

std::string twoDigits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Reads operands without checking how many there are; the caller must have compared the count with
// command.operands first.
Result<std::string> requestLine(const ClientCommand& command, const std::string* operands, std::int64_t nowSeconds) {
    if (command.requestCommand.empty()) return operands[0];
    Request request{std::string(command.requestCommand), {}, nowSeconds};
    // The operand count stands for the start command here, the only row with three. Another
    // command with three operands would get the same payload unless this test changed; other
    // requests go out with an empty payload.
    if (command.operands == 3) {
        request.payload = encodeStartClashPayload(StartClashPayload{operands[0], operands[1], operands[2]});
    }
    return encodeRequest(request);
}

}  // namespace

std::string clientUsage() {
    return "Usage: brimlox-tun-client.exe [--pipe <path>] [--debug-server] <command>\n"
           "\n"
           "Options:\n"
           "  --pipe <path>      the pipe to open (default \\\\.\\pipe\\brimlox-tun-service)\n"
           "  --debug-server     talk to a server run by this user (brimlox-tun-service.exe debug)\n"
           "                     instead of the installed service\n"
           "  --help, -h         print this text\n"
           "  --version          print this client's own version\n"
           "\n"
           "Commands:\n"
           "  version                                    get_version\n"
           "  status [--json]                            the service's state (from the service manager)\n"
           "                                             and the core's (get_status: running, PID,\n"
           "                                             uptime, how the last core ended); --json\n"
           "                                             prints one JSON object for scripts\n"
           "  start <binary> <config-dir> <config-file>  start_clash\n"
           "  stop                                       stop_clash\n"
           "  send <raw line>                            send the line as it is\n"
           "  send -                                     send one line read from standard input\n"
           "                                             (at most 1,048,576 bytes)\n"
           "  log [-n N | --all] [--follow]              get_log: print the newest 50 lines the service\n"
           "                                             keeps (-n N: the newest N, --all: all of them);\n"
           "                                             --follow then prints each new one until\n"
           "                                             interrupted\n"
           "  help                                       print this text\n"
           "\n"
           "Control characters in the core's text are shown escaped (\\r, \\x1b, ...).\n"
           "\n"
           "Exit status: 0 when the response reports success, 1 when it reports failure,\n"
           "2 when the pipe cannot be reached, its server is not the one expected (nothing is\n"
           "sent then), or the command line is wrong.\n";
}

Result<ClientInvocation> parseClientArguments(const std::vector<std::string>& args, std::int64_t nowSeconds) {
    ClientInvocation invocation{
        ClientAction::SendRequest, std::string(kPipeName), ExpectedServer::InstalledService, {}};
    std::size_t next = 0;
    bool pipeGiven = false;
    bool debugServerGiven = false;
    for (; next < args.size() && args[next].starts_with("--"); ++next) {
        if (const InformationWord* information = findInformationWord(args[next]))
            return informationInvocation(*information);
        if (args[next] == kPipeOption && !pipeGiven) {
            if (next + 1 >= args.size()) return usageError("--pipe needs a path");
            invocation.pipePath = args[++next];
            pipeGiven = true;
        } else if (args[next] == kDebugServerOption && !debugServerGiven) {
            invocation.expectedServer = ExpectedServer::SameUser;
            debugServerGiven = true;
        } else {
            return usageError("Unknown or repeated option '" + args[next] + "'");
        }
    }
    if (next >= args.size()) return usageError("No command given");
    const std::string& name = args[next];
    if (const InformationWord* information = findInformationWord(name)) return informationInvocation(*information);
    const std::span<const std::string> operands = std::span(args).subspan(next + 1);
    if (name == kLogCommand) return logInvocation(std::move(invocation), operands, nowSeconds);
    if (name == kStatusCommand) return statusInvocation(std::move(invocation), operands, nowSeconds);
    if (name == kSendCommand && operands.size() == 1 && operands[0] == kStandardInputOperand) {
        invocation.requestFromStandardInput = true;
        return invocation;
    }
    const ClientCommand* command = findClientCommand(name);
    if (command == nullptr) return usageError("Unknown command '" + name + "'");
    if (operands.size() != command->operands) {
        return usageError("'" + name + "' takes " + std::to_string(command->operands) + " argument(s), got " +
                          std::to_string(operands.size()));
    }
    Result<std::string> line = requestLine(*command, args.data() + next + 1, nowSeconds);
    if (line.failed()) return line.error();
    invocation.requestLine = std::move(*line);
    return invocation;
}

std::string clientVersionLine() { return "brimlox-tun-client " + std::string(kServiceVersion) + "\n"; }

std::string absentPipeHint(ExpectedServer expected) {
    // The advice follows the server the client was told to expect, since a debug server is started
    // by hand while the installed service is looked up by name.
    if (expected == ExpectedServer::SameUser)
        return "This usually means no debug server runs; start one with: brimlox-tun-service.exe debug\n";
    return "This usually means the service is not installed or not running; check with: sc query " +
           std::string(kServiceName) + "\n";
}

std::string getLogRequestLine(std::uint64_t after, std::int64_t nowSeconds) {
    Request request{"get_log", {}, nowSeconds};
    if (after > 0) request.payload = R"({"after":)" + std::to_string(after) + "}";
    return *encodeRequest(request);  // always valid: the payload is built here
}

std::string utcTimeText(std::int64_t unixSeconds) {
    using namespace std::chrono;
    const sys_seconds when{seconds(unixSeconds)};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{when - day};
    return std::to_string(static_cast<int>(date.year())) + "-" + twoDigits(static_cast<unsigned>(date.month())) + "-" +
           twoDigits(static_cast<unsigned>(date.day())) + " " + twoDigits(static_cast<unsigned>(time.hours().count())) +
           ":" + twoDigits(static_cast<unsigned>(time.minutes().count())) + ":" +
           twoDigits(static_cast<unsigned>(time.seconds().count()));
}

std::string shownText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F, written C2 80 to C2 9F: 9B is a terminal's CSI.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[c1 >> 4];
            out += kHex[c1 & 0xF];
            continue;
        }
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(text[i]);
            continue;
        }
        switch (byte) {
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        case '\a': out += "\\a"; break;
        case '\0': out += "\\0"; break;
        default:
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string formatLoggedLine(const LoggedLine& line) {
    std::string out = utcTimeText(line.time) + " " + std::string(logLevelName(line.level)) + " ";
    std::string_view rest = line.text;
    // A line feed inside the text goes on in a line of its own; every other
    // control character is shown escaped.
    for (std::size_t feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
        out += shownText(rest.substr(0, feed)) + "\n    | ";
        rest.remove_prefix(feed + 1);
    }
    out += shownText(rest);
    out.push_back('\n');
    return out;
}

void NewestLines::add(const std::vector<LoggedLine>& lines) {
    for (const LoggedLine& line : lines) {
        lines_.push_back(line);
        if (keep_ && lines_.size() > *keep_) lines_.pop_front();
    }
}

Result<std::string> requestLineFromInput(std::string_view input) {
    const std::size_t feed = input.find('\n');
    std::string_view line = input.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kRequestLineLimit) {
        return Error::failure("the request line on standard input holds more than " +
                              std::to_string(kRequestLineLimit) + " bytes, the most the service reads");
    }
    if (line.empty()) return Error::failure("standard input holds no request line");
    return std::string(line);
}

std::string lostLinesNote(std::uint64_t lost) {
    return "(" + std::to_string(lost) + " earlier lines are no longer kept by the service)\n";
}

Result<LogPage> logPageOfResponse(std::string_view responseLine) {
    Result<Response> response = decodeResponse(responseLine);
    if (response.failed()) return Error::failure("not a response: " + response.error().message());
    if (!response->success) return Error::failure(response->error);
    Result<LogPage> page = decodeLogPage(response->data);
    if (page.failed()) return Error::failure("not a page of the log: " + page.error().message());
    return page;
}

int exitStatusForResponse(std::string_view responseLine) {
    const Result<Response> response = decodeResponse(responseLine);
    // The ok() test comes first so that success is read only from a line that was decoded.
    return response.ok() && response->success ? 0 : 1;
}

}  // namespace brimlox
