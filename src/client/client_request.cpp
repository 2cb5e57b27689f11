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

// The words that make the client print something of its own instead of
// sending a request, wherever an option or the command may stand.
struct InformationWord {
    std::string_view word;
    ClientAction action;
};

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

constexpr std::array<ClientCommand, 5> kClientCommands{{
    {"version", 0, "get_version"},
    {"status", 0, "get_status"},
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

// `log [--follow]`: the operands after the command's name.
Result<ClientInvocation> logInvocation(ClientInvocation invocation, std::span<const std::string> operands,
                                       std::int64_t nowSeconds) {
    if (operands.size() > 1 || (operands.size() == 1 && operands[0] != kFollowOption))
        return usageError("'log' takes only --follow");
    invocation.action = ClientAction::ShowLog;
    invocation.follow = !operands.empty();
    invocation.requestLine = getLogRequestLine(0, nowSeconds);
    return invocation;
}

std::string twoDigits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

Result<std::string> requestLine(const ClientCommand& command, const std::string* operands, std::int64_t nowSeconds) {
    if (command.requestCommand.empty()) return operands[0];
    Request request{std::string(command.requestCommand), {}, nowSeconds};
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
           "  status                                     get_status\n"
           "  start <binary> <config-dir> <config-file>  start_clash\n"
           "  stop                                       stop_clash\n"
           "  send <raw line>                            send the line as it is\n"
           "  log [--follow]                             get_log: print the lines the service keeps;\n"
           "                                             --follow prints new ones until interrupted\n"
           "  help                                       print this text\n"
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
    if (name == kLogCommand) return logInvocation(std::move(invocation), std::span(args).subspan(next + 1), nowSeconds);
    const ClientCommand* command = findClientCommand(name);
    if (command == nullptr) return usageError("Unknown command '" + name + "'");
    const std::size_t operands = args.size() - next - 1;
    if (operands != command->operands) {
        return usageError("'" + name + "' takes " + std::to_string(command->operands) + " argument(s), got " +
                          std::to_string(operands));
    }
    Result<std::string> line = requestLine(*command, args.data() + next + 1, nowSeconds);
    if (line.failed()) return line.error();
    invocation.requestLine = std::move(*line);
    return invocation;
}

std::string clientVersionLine() { return "brimlox-tun-client " + std::string(kServiceVersion) + "\n"; }

std::string absentPipeHint(ExpectedServer expected) {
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

std::string formatLoggedLine(const LoggedLine& line) {
    using namespace std::chrono;
    const sys_seconds when{seconds(line.time)};
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{when - day};
    std::string out =
        std::to_string(static_cast<int>(date.year())) + "-" + twoDigits(static_cast<unsigned>(date.month())) + "-" +
        twoDigits(static_cast<unsigned>(date.day())) + " " + twoDigits(static_cast<unsigned>(time.hours().count())) +
        ":" + twoDigits(static_cast<unsigned>(time.minutes().count())) + ":" +
        twoDigits(static_cast<unsigned>(time.seconds().count())) + " " + std::string(logLevelName(line.level)) + " ";
    for (const char c : line.text) {
        out.push_back(c);
        if (c == '\n') out += "    | ";
    }
    out.push_back('\n');
    return out;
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
    return response.ok() && response->success ? 0 : 1;
}

}  // namespace brimlox
