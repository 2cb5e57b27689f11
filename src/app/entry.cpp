#include "app/entry.h"

#include <array>

#include "app/console_sink.h"
#include "base/constants.h"
#include "base/version.h"

namespace brimlox {

namespace {

// One row of the command table for the service commands.
struct ServiceCommand {
    std::string_view name;
    // Points to a member of the abstract platform, so calling through it dispatches virtually and
    // reaches the override of whichever platform was passed in.
    Error (EntryPlatform::*action)();
    // Written as it stands, so it carries its own line feed; failurePrefix has none because
    // fatalLine adds it after the error's text.
    std::string_view successLine;
    std::string_view failurePrefix;
};

// The count must match the rows. Left too high, it would add a row with an empty name and a null
// action, which an empty first argument would match.
constexpr std::array<ServiceCommand, 4> kServiceCommands{{
    {"install", &EntryPlatform::installService, "Service installed successfully\n", "Failed to install service: "},
    {"uninstall", &EntryPlatform::uninstallService, "Service uninstalled successfully\n",
     "Failed to uninstall service: "},
    {"start", &EntryPlatform::startService, "Service started successfully\n", "Failed to start service: "},
    {"stop", &EntryPlatform::stopService, "Service stopped successfully\n", "Failed to stop service: "},
}};

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string fourDigits(int value) {
    std::string digits = std::to_string(value);
    // Pads without ever cutting: 987 becomes "0987" and 12025 stays whole. The size test must come
    // first, because the unsigned subtraction would wrap for longer numbers.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return digits;
}

int endFatally(EntryPlatform& platform, std::string_view message) {
    platform.standardError().write(fatalLine(platform.localNow(), message));
    return kExitFatal;
}

void printHelp(EntryPlatform& platform) { platform.standardOutput().write(usageText()); }

// Debug mode: the pipe server in the foreground, its log on the console.
void runDebug(EntryPlatform& platform) {
    TextOutput& out = platform.standardOutput();
    ConsoleSink sink(std::string(kServiceName), out);
    ServiceLog& log = platform.serviceLog();
    // Installed before the server starts, since lines logged without a sink are dropped.
    log.install(&sink);
    out.write("Running in debug mode. Press Ctrl+C to exit.\n");
    out.write("Listening on named pipe: " + std::string(kPipeName) + "\n");
    platform.runPipeServer();
    // The server returns only when it never accepted anyone, so no task can
    // still be logging through the sink that is about to go.
    log.close();
    // The log keeps a bare pointer to the local sink, so it has to be withdrawn before this
    // function returns.
    log.install(nullptr);
}

void printVersion(EntryPlatform& platform) { platform.standardOutput().write(versionLine()); }

// One row of the command table for the commands that cannot fail: each ends
// with status 0 when it returns. The two spellings with dashes are there for
// those who try them first.
struct LocalCommand {
    std::string_view name;
    void (*action)(EntryPlatform&);
};

constexpr std::array<LocalCommand, 5> kLocalCommands{{
    {"debug", &runDebug},
    {"help", &printHelp},
    {"--help", &printHelp},
    {"version", &printVersion},
    {"--version", &printVersion},
}};

template <typename Row, std::size_t size>
const Row* findCommand(const std::array<Row, size>& table, std::string_view name) {
    for (const Row& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

int runServiceCommand(EntryPlatform& platform, const ServiceCommand& command) {
    if (Error failure = (platform.*(command.action))(); failure.failed())
        return endFatally(platform, std::string(command.failurePrefix) + failure.message());
    platform.standardOutput().write(command.successLine);
    return kExitSuccess;
}

int refuseUnknownCommand(EntryPlatform& platform, std::string_view name) {
    platform.standardError().write("Unknown command '" + std::string(name) + "'\n" + usageText());
    return kExitUnknownCommand;
}

}  // namespace

std::string usageText() {
    return "Brimlox TUN Service v" + std::string(kServiceVersion) +
           "\n"
           "\n"
           "Usage: brimlox-tun-service.exe <command>\n"
           "\n"
           "Commands:\n"
           "  install    Install the Windows service\n"
           "  uninstall  Uninstall the Windows service\n"
           "  start      Start the installed service\n"
           "  stop       Stop the running service\n"
           "  debug      Run in debug mode (interactive)\n"
           "  help       Show this help message\n"
           "\n"
           "The service listens on named pipe: " +
           std::string(kPipeName) + "\n";
}

std::string versionLine() { return "brimlox-tun-service " + std::string(kServiceVersion) + "\n"; }

std::string fatalLine(const LocalDateTime& when, std::string_view message) {
    return fourDigits(when.year) + "/" + twoDigits(when.month) + "/" + twoDigits(when.day) + " " +
           twoDigits(when.hour) + ":" + twoDigits(when.minute) + ":" + twoDigits(when.second) + " " +
           std::string(message) + "\n";
}

bool interactiveFromGroups(std::span<const TokenGroup> groupsInTokenOrder) {
    for (const TokenGroup group : groupsInTokenOrder) {
        // Order matters: Other, Service, Interactive gives false, while Other, Interactive,
        // Service gives true.
        if (group == TokenGroup::Interactive) return true;
        if (group == TokenGroup::Service) return false;
    }
    return false;
}

int runEntry(const std::vector<std::string>& args, EntryPlatform& platform) {
    // Asked before the arguments are looked at: even help needs an answer.
    Result<bool> interactive = platform.runningInteractively();
    if (interactive.failed())
        return endFatally(platform, "Failed to determine if running interactively: " + interactive.error().message());

    if (!args.empty()) {
        const std::string_view first = args.front();
        if (const ServiceCommand* command = findCommand(kServiceCommands, first))
            return runServiceCommand(platform, *command);
        if (const LocalCommand* command = findCommand(kLocalCommands, first)) {
            command->action(platform);
            return kExitSuccess;
        }
    }
    // No command: the service manager, which starts the executable without
    // arguments, gets the service, whatever arguments it may have been given.
    // Its launch is known by the token, or, where every token is interactive
    // (Wine), by the parent. A person at a console gets the usage text, and
    // a failure when what they typed is no command.
    if (!*interactive || platform.startedByServiceManager()) {
        platform.runService();
        return kExitSuccess;
    }
    if (!args.empty()) return refuseUnknownCommand(platform, args.front());
    printHelp(platform);
    return kExitSuccess;
}

}  // namespace brimlox
