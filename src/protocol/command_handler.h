#pragma once

#include <cstdint>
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

// Counts the changes of the protocol that a client can see: 1 was the first
// protocol; 2 added the refusals' codes, get_version's protocol and commands,
// and get_status's last_exit.
inline constexpr std::int64_t kProtocolVersion = 2;

// A row of the command table: a command's name and how it is run.
struct ProtocolCommand;

// The row of the command of that name, compared byte for byte, with case;
// null for an unknown name. A request's command is looked up once, and the
// row goes with the request wherever it is run.
const ProtocolCommand* findCommand(std::string_view name);

// Runs the command (found with findCommand; null: the unknown command's
// refusal) of a request that has passed the freshness rule; the timestamp is
// not looked at. client: who sent it, when known; history: the lines get_log
// reads (none kept when absent).
CommandResult runCommand(const ProtocolCommand* command, const Request& request, CoreControl& core, LogSink& log,
                         const RequestClient* client = nullptr, const LogHistory* history = nullptr);

// runCommand with the request's own command looked up.
CommandResult handleCommand(const Request& request, CoreControl& core, LogSink& log,
                            const RequestClient* client = nullptr, const LogHistory* history = nullptr);

// Whether the command is run through the core manager, which may keep it
// waiting behind a start or stop; false for an unknown one (null).
bool commandCallsCore(const ProtocolCommand* command);

// The answer of a core command that can be had without waiting for the
// manager (get_status, when its lock is free at once); empty otherwise, and
// the command is run with runCommand where it may wait.
std::optional<CommandResult> answerWithoutWaiting(const ProtocolCommand* command, CoreControl& core);

}  // namespace brimlox
