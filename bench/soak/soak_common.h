#pragma once

// What every part of the soak shares: its sizes, the requests it sends and
// how it recognises the right answers.
#include <atomic>
#include <chrono>
#include <string>

namespace brimlox::soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSeconds = 120;
constexpr int kDefaultIdleConnections = 1000;
// Openers of the idle connections; each holds its share.
constexpr int kIdleOpeners = 10;
constexpr int kHammerClients = 64;
constexpr int kNonReaders = 20;
constexpr int kBurstClients = 64;
constexpr auto kBurstInterval = 5s;
// Idle connections send a request this often, as seldom as the service's
// 30-second line deadline allows with a margin for a slow answer: the service
// closes a connection that sends no line for 30 seconds.
constexpr auto kIdleRefresh = 20s;
// The peak's thread count is also shown for each step of this length, which
// tells which part of the load the threads went to.
constexpr auto kTimelineStep = 5s;
constexpr double kWorkingSetTolerance = 0.10;
// The service's threads may exceed their idle count by this much at any
// moment of the load, whatever the crowd: its threads are its own, not its
// clients'.
constexpr int kThreadBound = 16;
// A second round may end this much above the first and still count as no
// higher: the working set moves by a few pages from one look to the next.
constexpr double kRoundGrowthTolerance = 0.01;
constexpr char kCoreImage[] = "brimlox_soak_core.exe";

inline const std::string kVersionResponse =
    R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})";
inline const std::string kStoppedResponse = R"({"success":true,"data":{"message":"Clash stopped"}})";
inline const std::string kNotRunningResponse = R"({"success":true,"data":{"message":"Clash not running"}})";

double secondsSince(Clock::time_point start);
std::string requestLine(const std::string& command, const std::string& payload = "");
std::string startLine(const std::string& binary, const std::string& configDir, const std::string& configPath);
bool isStatus(const std::string& response);
bool isRunningStart(const std::string& response);

inline void raiseTo(std::atomic<long long>& peak, long long value) {
    long long seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace brimlox::soak
