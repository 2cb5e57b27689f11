#pragma once

#include <optional>
#include <string_view>

#include "base/log_history.h"
#include "base/log_sink.h"
#include "protocol/command_result.h"
#include "protocol/core_control.h"
#include "protocol/records.h"

namespace brimlox {

inline constexpr std::string_view kUnknownCommandPrefix = "Unknown command: ";
inline constexpr std::string_view kInvalidPayloadPrefix = "Invalid payload: ";

// Runs the command of a request that has passed the freshness rule. Command
// names are compared byte for byte, with case; the timestamp is not looked at.
// client: who sent it, when known; history: the lines get_log reads (none
// kept when absent).
CommandResult handleCommand(const Request& request, CoreControl& core, LogSink& log,
                            const RequestClient* client = nullptr, const LogHistory* history = nullptr);

// Whether the command of that name is run through the core manager, which
// may keep it waiting behind a start or stop; false for an unknown name.
bool commandCallsCore(std::string_view name);

// The answer of a core command that can be had without waiting for the
// manager (get_status, when its lock is free at once); empty otherwise, and
// the command is run with handleCommand where it may wait.
std::optional<CommandResult> answerWithoutWaiting(const Request& request, CoreControl& core);

}  // namespace brimlox
