#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace brimlox {

// The service as the service manager sees it, for `status`.
struct ServiceState {
    // "stopped", "start_pending", "stop_pending", "running",
    // "continue_pending", "pause_pending", "paused" or "not_installed";
    // "unknown" when it could not be asked, and then `error` says why.
    std::string state = "unknown";
    std::uint32_t pid = 0;  // while it has a process
    std::string error = {};
};

// The name of a state the service manager reports (SERVICE_STOPPED = 1 to
// SERVICE_PAUSED = 7); "unknown" for any other number.
std::string_view serviceStateName(std::uint32_t state);

// The core as get_status answered it, or why it could not be asked.
struct CoreReport {
    std::optional<ClashStatus> status;
    std::string error;  // when status is empty
};

// `status`, for a person: a line for the service, one for the core and one
// for how the last core ended, such as
//   service: running, PID 1234
//   core: running, PID 4242, up 17 s
//   last exit: PID 1048, code 9009, exited, at 2025-12-16 00:00:01 UTC, after 310 ms
std::string statusText(const ServiceState& service, const CoreReport& core);

// `status --json`, for a script: one object and a line feed,
//   {"service":{"state":"running","pid":1234},"core":{...get_status's data...}}
// with "error" members where something could not be learnt ("core" is then
// null).
std::string statusJson(const ServiceState& service, const CoreReport& core);

}  // namespace brimlox
