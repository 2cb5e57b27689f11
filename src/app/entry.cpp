#include "app/entry.h"

#include <array>

#include "app/console_sink.h"
#include "base/constants.h"

namespace brimlox {

namespace {

// One row of the command table for the service commands.
struct ServiceCommand {
    std::string_view name;
    Error (EntryPlatform::*action)();
    std::string_view successLine;
    std::string_view failurePrefix;
};

constexpr std::array<ServiceCommand, 4> kServiceCommands{{
    {"install", &EntryPlatform::installService, "Service installed successfully\n", "Failed to install service: "},
    {"uninstall", &EntryPlatform::uninstallService, "Service uninstalled successfully\n",
     "Failed to uninstall service: "},
    {"start", &EntryPlatform::startService, "Service started successfully\n", "Failed to start service: "},
    {"stop", &EntryPlatform::stopService, "Service stopped successfully\n", "Failed to stop service: "},
}};

constexpr std::string_view kDebugCommand = "debug";
constexpr std::string_view kHelpCommand = "help";

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string fourDigits(int value) {
    std::string digits = std::to_string(value);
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
    log.install(&sink);
    out.write("Running in debug mode. Press Ctrl+C to exit.\n");
    out.write("Listening on named pipe: " + std::string(kPipeName) + "\n");
    platform.runPipeServer();
    // The server returns only when it never accepted anyone, so no task can
    // still be logging through the sink that is about to go.
    log.close();
    log.install(nullptr);
}

const ServiceCommand* findServiceCommand(std::string_view name) {
    for (const ServiceCommand& command : kServiceCommands)
        if (command.name == name) return &command;
    return nullptr;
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

std::string fatalLine(const LocalDateTime& when, std::string_view message) {
    return fourDigits(when.year) + "/" + twoDigits(when.month) + "/" + twoDigits(when.day) + " " +
           twoDigits(when.hour) + ":" + twoDigits(when.minute) + ":" + twoDigits(when.second) + " " +
           std::string(message) + "\n";
}

bool interactiveFromGroups(std::span<const TokenGroup> groupsInTokenOrder) {
    for (const TokenGroup group : groupsInTokenOrder) {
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

    const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args.front());
    if (!args.empty()) {
        if (const ServiceCommand* command = findServiceCommand(first)) {
            if (Error failure = (platform.*(command->action))(); failure.failed())
                return endFatally(platform, std::string(command->failurePrefix) + failure.message());
            platform.standardOutput().write(command->successLine);
            return kExitSuccess;
        }
        if (first == kDebugCommand) {
            runDebug(platform);
            return kExitSuccess;
        }
        if (first == kHelpCommand) {
            printHelp(platform);
            return kExitSuccess;
        }
    }
    // No command: a person at a console gets the usage text; the service
    // manager, which starts the executable without arguments, gets the
    // service. Its launch is known by the token, or, where every token is
    // interactive (Wine), by the parent.
    if (*interactive && !platform.startedByServiceManager())
        printHelp(platform);
    else
        platform.runService();
    return kExitSuccess;
}

}  // namespace brimlox
