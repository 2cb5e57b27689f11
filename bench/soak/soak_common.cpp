#include "soak_common.h"

#include <regex>

#include "base/system_clock.h"
#include "protocol/records.h"

namespace brimlox::soak {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The payload is inserted as it stands, so it must already be encoded JSON; the returned line has
// no newline.
std::string requestLine(const std::string& command, const std::string& payload) {
    std::string line = R"({"command":")" + command + "\"";
    if (!payload.empty()) line += R"(,"payload":)" + payload;
    return line + R"(,"timestamp":)" + std::to_string(SystemClock().wallSecondsNow()) + "}";
}

std::string startLine(const std::string& binary, const std::string& configDir, const std::string& configPath) {
    return requestLine("start_clash", encodeStartClashPayload(StartClashPayload{binary, configDir, configPath}));
}

bool isStatus(const std::string& response) {
    static const std::regex shape(
        R"re(\{"success":true,"data":\{"running":(true|false),"pid":([0-9]+),"uptime":([0-9]+))re"
        // How the last core ended, once one has.
        R"re((,"last_exit":\{"pid":[0-9]+,"code":([0-9]+|null),)re"
        R"re("ended":"(exited|stopped|ended_after_grace|replaced|service_stopping)","at":[0-9]+,"ran_ms":[0-9]+\})?)re"
        R"re(\}\})re");
    std::smatch match;
    if (!std::regex_match(response, match, shape)) return false;
    // Not running is always pid 0 and uptime 0; running always has a pid.
    return match[1] == "true" ? match[2] != "0" : match[2] == "0" && match[3] == "0";
}

bool isRunningStart(const std::string& response) {
    // Stricter than isStatus: an uptime of 1 already fails.
    static const std::regex shape(R"(\{"success":true,"data":\{"running":true,"pid":[1-9][0-9]*,"uptime":0\}\})");
    return std::regex_match(response, shape);
}

}  // namespace brimlox::soak
