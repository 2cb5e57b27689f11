/*
 * Turns the client's command line into a ClientInvocation, and a response line into an exit
 * status. Parsing goes from left to right: options first, then the command, which is looked up in
 * a table that gives its operand count and request. Only after the count matches is the request
 * line built from the operands. Nothing here opens a pipe or prints; the texts are returned to the
 * caller, and the current time is passed in.
 */
#include "client/client_request.h"

#include <array>
#include <cstddef>

#include "base/constants.h"
#include "base/version.h"
#include "protocol/records.h"

namespace brimlox {

namespace {

constexpr std::string_view kPipeOption = "--pipe";
constexpr std::string_view kDebugServerOption = "--debug-server";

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

// The first column is what the user types, the second the exact number of arguments, the third the
// command name put into the request.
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

// The commands and exit statuses are written out by hand, so a change to kClientCommands or to the
// exit codes has to be repeated in this text.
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
           "  help                                       print this text\n"
           "\n"
           "Exit status: 0 when the response reports success, 1 when it reports failure,\n"
           "2 when the pipe cannot be reached, its server is not the one expected (nothing is\n"
           "sent then), or the command line is wrong.\n";
}

Result<ClientInvocation> parseClientArguments(const std::vector<std::string>& args, std::int64_t nowSeconds) {
    // These are the values used when no option is given; the request line stays empty until the
    // command has been checked.
    ClientInvocation invocation{
        ClientAction::SendRequest, std::string(kPipeName), ExpectedServer::InstalledService, {}};
    std::size_t next = 0;
    bool pipeGiven = false;
    bool debugServerGiven = false;
    // Stops at the first argument without a leading "--", which is taken as the command. "-h" and
    // "help" therefore pass this loop and are caught by the lookup after it.
    for (; next < args.size() && args[next].starts_with("--"); ++next) {
        if (const InformationWord* information = findInformationWord(args[next]))
            return informationInvocation(*information);
        // A second --pipe fails this test because pipeGiven is already set, and so reaches the
        // error branch together with unknown options.
        if (args[next] == kPipeOption && !pipeGiven) {
            if (next + 1 >= args.size()) return usageError("--pipe needs a path");
            // Steps onto the path; the loop's own increment then steps past it.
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
    const ClientCommand* command = findClientCommand(name);
    if (command == nullptr) return usageError("Unknown command '" + name + "'");
    // Counts what follows the command: in "--pipe X start a b c" there are six arguments and next
    // is 2, which leaves 3.
    const std::size_t operands = args.size() - next - 1;
    if (operands != command->operands) {
        return usageError("'" + name + "' takes " + std::to_string(command->operands) + " argument(s), got " +
                          std::to_string(operands));
    }
    // For a command without operands this pointer may be one past the last argument; that is fine
    // as requestLine does not read it then.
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

int exitStatusForResponse(std::string_view responseLine) {
    const Result<Response> response = decodeResponse(responseLine);
    // The ok() test comes first so that success is read only from a line that was decoded.
    return response.ok() && response->success ? 0 : 1;
}

}  // namespace brimlox
