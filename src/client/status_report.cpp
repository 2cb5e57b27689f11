#include "client/status_report.h"

#include <array>

#include "client/client_request.h"
#include "protocol/json.h"

namespace brimlox {
namespace {

std::string serviceLine(const ServiceState& service) {
    std::string line = "service: " + service.state;
    if (service.pid != 0) line += ", PID " + std::to_string(service.pid);
    if (!service.error.empty()) line += " (" + service.error + ")";
    return line + "\n";
}

std::string coreLine(const CoreReport& core) {
    if (!core.status) return "core: unknown (" + core.error + ")\n";
    if (!core.status->running) return "core: not running\n";
    return "core: running, PID " + std::to_string(core.status->pid) + ", up " + std::to_string(core.status->uptime) +
           " s\n";
}

std::string lastExitLine(const CoreReport& core) {
    if (!core.status) return {};
    if (!core.status->lastExit) return "last exit: none since the service started\n";
    const LastExit& last = *core.status->lastExit;
    return "last exit: PID " + std::to_string(last.pid) + ", code " +
           (last.code ? std::to_string(*last.code) : std::string("unknown")) + ", " +
           std::string(coreEndName(last.ended)) + ", at " + utcTimeText(last.at) + " UTC, after " +
           std::to_string(last.ranMs) + " ms\n";
}

void appendMember(std::string& out, std::string_view key) {
    if (out.back() != '{') out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
}

}  // namespace

std::string_view serviceStateName(std::uint32_t state) {
    constexpr std::array<std::string_view, 7> kNames{
        "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused",
    };
    return state >= 1 && state <= kNames.size() ? kNames[state - 1] : "unknown";
}

std::string statusText(const ServiceState& service, const CoreReport& core) {
    return serviceLine(service) + coreLine(core) + lastExitLine(core);
}

std::string statusJson(const ServiceState& service, const CoreReport& core) {
    std::string out = "{";
    appendMember(out, "service");
    out.push_back('{');
    appendMember(out, "state");
    json::appendString(out, service.state);
    if (service.pid != 0) {
        appendMember(out, "pid");
        out += std::to_string(service.pid);
    }
    if (!service.error.empty()) {
        appendMember(out, "error");
        json::appendString(out, service.error);
    }
    out.push_back('}');
    appendMember(out, "core");
    out += core.status ? encodeClashStatus(*core.status).text() : "null";
    if (!core.status) {
        appendMember(out, "core_error");
        json::appendString(out, core.error);
    }
    return out + "}\n";
}

}  // namespace brimlox
