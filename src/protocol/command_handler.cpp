#include "protocol/command_handler.h"

#include <array>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/log_limits.h"
#include "base/text.h"

namespace brimlox {

namespace {

ResponseData encodedValue(const ClashStatus& status) { return encodeClashStatus(status); }
ResponseData encodedValue(StopOutcome outcome) { return encodeStopOutcome(outcome); }

// A core command's answer as the client reads it: its value encoded here,
// once, or its refusal as the manager made it.
template <typename Value>
CommandResult answered(CoreResult<Value> result) {
    if (!result.success()) return CommandResult::refused(std::move(*result.refusal()));
    return CommandResult::succeeded(encodedValue(*result.value()));
}

CommandResult getStatus(const Request&, CoreControl& core, LogSink&, const RequestClient*, const LogHistory*) {
    return answered(core.status());
}

std::optional<CommandResult> getStatusWithoutWaiting(CoreControl& core) {
    std::optional<StatusResult> status = core.statusWithoutWaiting();
    if (!status) return std::nullopt;
    return answered(std::move(*status));
}

CommandResult stopClash(const Request&, CoreControl& core, LogSink&, const RequestClient*, const LogHistory*) {
    return answered(core.stop());
}

std::vector<std::string_view> commandNames();

// Answered without the core manager, so it never waits behind a start or stop.
CommandResult getVersion(const Request&, CoreControl&, LogSink&, const RequestClient*, const LogHistory*) {
    return CommandResult::succeeded(
        encodeVersionInfo(VersionInfo{std::string(kServiceVersion), kProtocolVersion, commandNames()}));
}

CommandResult refusedPayload(const std::string& fault) {
    return CommandResult::refused(Refusal(RefusalCode::BadPayload, std::string(kInvalidPayloadPrefix) + fault));
}

CommandResult startClash(const Request& request, CoreControl& core, LogSink& log, const RequestClient* client,
                         const LogHistory*) {
    // A payload may be a megabyte long; the log keeps its start and its size,
    // once: the parse failure below does not repeat it.
    log.info("Received start_clash payload (raw): " + loggedExcerpt(request.payload, kLoggedPayloadLimit));
    Result<StartClashPayload> payload = decodeStartClashPayload(request.payload);
    if (payload.failed()) {
        const std::string& fault = payload.error().message();
        log.error("Failed to parse payload: " + fault);
        return refusedPayload(fault);
    }
    return answered(core.start(payload->binaryPath, payload->configDir, payload->configPath,
                               client != nullptr ? client->accountSid() : std::string()));
}

// Answered without the core manager too: reading the ring never waits behind
// a start or stop. As many lines as fit in one response of at most
// kLogResponseLimit bytes, line feed included.
CommandResult getLog(const Request& request, CoreControl&, LogSink&, const RequestClient*, const LogHistory* history) {
    Result<std::uint64_t> after = decodeGetLogPayload(request.payload);
    if (after.failed()) return refusedPayload(after.error().message());
    static const LogHistory kNothingKept;
    const LogHistory& kept = history != nullptr ? *history : kNothingKept;
    // The response around the data: {"success":true,"data":...} and its line feed.
    constexpr std::size_t kEnvelope = std::string_view(R"({"success":true,"data":})").size() + 1;
    return CommandResult::succeeded(
        encodeLogPage(kept.after(*after, kLogResponseLimit), *after, kLogResponseLimit - kEnvelope));
}

}  // namespace

struct ProtocolCommand {
    std::string_view name;
    CommandResult (*run)(const Request&, CoreControl&, LogSink&, const RequestClient*, const LogHistory*);
    bool callsCore;  // whether it goes through the core manager
    // For a core command: its answer when the manager need not be waited
    // for, or nothing; null when it always waits its turn.
    std::optional<CommandResult> (*withoutWaiting)(CoreControl&) = nullptr;
};

namespace {

// In the order get_version lists them.
constexpr std::array<ProtocolCommand, 5> kCommands{{
    {"start_clash", startClash, true},
    {"stop_clash", stopClash, true},
    {"get_status", getStatus, true, getStatusWithoutWaiting},
    {"get_version", getVersion, false},
    {"get_log", getLog, false},
}};

std::vector<std::string_view> commandNames() {
    std::vector<std::string_view> names;
    for (const ProtocolCommand& command : kCommands) names.push_back(command.name);
    return names;
}

}  // namespace

const ProtocolCommand* findCommand(std::string_view name) {
    for (const ProtocolCommand& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

bool commandCallsCore(const ProtocolCommand* command) { return command != nullptr && command->callsCore; }

std::optional<CommandResult> answerWithoutWaiting(const ProtocolCommand* command, CoreControl& core) {
    if (command == nullptr || command->withoutWaiting == nullptr) return std::nullopt;
    return command->withoutWaiting(core);
}

CommandResult runCommand(const ProtocolCommand* command, const Request& request, CoreControl& core, LogSink& log,
                         const RequestClient* client, const LogHistory* history) {
    if (command != nullptr) return command->run(request, core, log, client, history);
    return CommandResult::refused(Refusal(
        RefusalCode::UnknownCommand, std::string(kUnknownCommandPrefix) + clippedEcho(request.command, kEchoLimit)));
}

CommandResult handleCommand(const Request& request, CoreControl& core, LogSink& log, const RequestClient* client,
                            const LogHistory* history) {
    return runCommand(findCommand(request.command), request, core, log, client, history);
}

}  // namespace brimlox
