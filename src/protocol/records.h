#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brimlox {

// The status of the tracked core, as get_status and a successful start_clash
// report it. Written as {"running":...,"pid":...,"uptime":...}.
struct ClashStatus {
    bool running = false;
    std::int64_t pid = 0;
    std::int64_t uptime = 0;  // whole seconds
};

std::string encodeClashStatus(const ClashStatus& status);

// The two data objects of stop_clash.
inline constexpr std::string_view kClashStoppedData = R"({"message":"Clash stopped"})";
inline constexpr std::string_view kClashNotRunningData = R"({"message":"Clash not running"})";

}  // namespace brimlox
