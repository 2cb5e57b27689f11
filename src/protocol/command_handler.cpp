#include "protocol/command_handler.h"

#include <array>

#include "base/constants.h"
#include "base/text.h"

namespace brimlox {

namespace {

CommandResult getStatus(const Request&, CoreControl& core, LogSink&, const RequestClient*) { return core.status(); }

CommandResult stopClash(const Request&, CoreControl& core, LogSink&, const RequestClient*) { return core.stop(); }

// Answered without the core manager, so it never waits behind a start or stop.
CommandResult getVersion(const Request&, CoreControl&, LogSink&, const RequestClient*) {
    return CommandResult::succeeded(encodeVersionInfo(VersionInfo{std::string(kServiceVersion)}));
}

CommandResult startClash(const Request& request, CoreControl& core, LogSink& log, const RequestClient* client) {
    // A payload may be a megabyte long; the log keeps its start and its size,
    // once: the parse failure below does not repeat it.
    log.info("Received start_clash payload (raw): " + loggedExcerpt(request.payload, kLoggedPayloadLimit));
    Result<StartClashPayload> payload = decodeStartClashPayload(request.payload);
    if (payload.failed()) {
        const std::string& fault = payload.error().message();
        log.error("Failed to parse payload: " + fault);
        return CommandResult::failed(std::string(kInvalidPayloadPrefix) + fault);
    }
    return core.start(payload->binaryPath, payload->configDir, payload->configPath,
                      client != nullptr ? client->accountSid() : std::string());
}

struct Command {
    std::string_view name;
    CommandResult (*run)(const Request&, CoreControl&, LogSink&, const RequestClient*);
    bool callsCore;  // whether it goes through the core manager
};

constexpr std::array<Command, 4> kCommands{{
    {"get_status", getStatus, true},
    {"get_version", getVersion, false},
    {"start_clash", startClash, true},
    {"stop_clash", stopClash, true},
}};

}  // namespace

bool commandCallsCore(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) return command.callsCore;
    }
    return false;
}

CommandResult handleCommand(const Request& request, CoreControl& core, LogSink& log, const RequestClient* client) {
    for (const Command& command : kCommands) {
        if (command.name == request.command) return command.run(request, core, log, client);
    }
    return CommandResult::failed(std::string(kUnknownCommandPrefix) + clippedEcho(request.command, kEchoLimit));
}

}  // namespace brimlox
