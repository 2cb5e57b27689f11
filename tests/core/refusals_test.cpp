// Every refusal the service can answer, produced the way a client meets it:
// a request line through the line answer, with the real core manager on the
// fake platform behind it, guarded against faults as the service's pipe
// server calls it. Each must carry its code, from the one list, and
// the walk must meet every code of the list, so that a code without a
// refusal, or a refusal without its code, shows here.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "core/core_manager.h"
#include "protocol/json.h"
#include "protocol/line_answer.h"
#include "protocol/refusal.h"
#include "service/fault_guarded_core.h"
#include "support/fake_clock.h"
#include "support/fake_core_platform.h"
#include "support/recording_sink.h"
#include "support/sddl.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::FakeCorePlatform;
using testsupport::RecordingSink;

const std::string kBinary = R"(C:\core\bin\core.exe)";
const std::string kConfigDir = R"(C:\core\conf)";
const std::string kConfig = R"(C:\core\conf\config.yaml)";

// One refused request, on a service of its own.
class Service {
public:
    Service() {
        platform.addFile(kBinary);
        platform.addFile(kConfig);
    }

    std::string request(const std::string& command, const std::string& payload = "") {
        return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(clock.wallSecondsNow()) +
               (payload.empty() ? "" : R"(,"payload":)" + payload) + "}\n";
    }
    std::string start(const std::string& binary = kBinary, const std::string& config = kConfig,
                      const std::string& configDir = kConfigDir) {
        return request("start_clash", R"({"binary_path":")" + escaped(binary) + R"(","config_dir":")" +
                                          escaped(configDir) + R"(","config_path":")" + escaped(config) + R"("})");
    }

    // The response line a client reads for the request line, through the
    // manager as the service's pipe server calls it.
    std::string answer(const std::string& line) {
        const ConnectionContext context{log, guarded, clock};
        LineAnswer answered = answerLine(line, context);
        if (answered.kind == LineAnswer::Kind::CoreCommand)
            return respondToCoreCommand(answered.request, context).value();
        return answered.responseLine;
    }

    FakeClock clock;
    RecordingSink log;
    FakeCorePlatform platform{clock};
    CoreManager manager{platform, log, clock};
    int faults = 0;
    FaultGuardedCore guarded{manager, log, [this] { ++faults; }};

private:
    static std::string escaped(const std::string& text) {
        std::string out;
        json::appendString(out, text);
        return out.substr(1, out.size() - 2);
    }
};

struct RefusalCase {
    const char* name;
    std::string_view code;
    // Brings the service to the point of the refusal and returns the
    // response line of the request refused.
    std::function<std::string(Service&)> refuse;
};

std::string stopOfACoreThatCannotBeEnded(Service& service) {
    if (service.answer(service.start()).find(R"("success":true)") == std::string::npos) return "start failed";
    service.clock.advance(kCoreSettlingTime);
    const auto process = service.platform.lastLaunch().process;
    process->ignoreTerminate();
    auto stopped = std::async(std::launch::async, [&] { return service.answer(service.request("stop_clash")); });
    // Past the grace period, then past the forced end's bound.
    for (const auto step : {kStopGracePeriod, kForcedEndBound}) {
        if (!service.platform.awaitTimedWaiter()) return "no wait";
        service.clock.advance(step);
        (void)testsupport::waitUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 50ms);
    }
    std::string line = stopped.get();
    process->finish(std::uint32_t{1});
    process->endLeftover();
    return line;
}

// The trust check once more just before the launch, after someone changed
// the core's rights during the start's pause.
std::string startWhoseCoreChangesBeforeTheLaunch(Service& service, const std::string& everyoneMayWrite) {
    service.platform.holdPauses();
    auto started = std::async(std::launch::async, [&] { return service.answer(service.start()); });
    if (!testsupport::waitUntil([&] { return service.platform.pauseWaiters() != 0; }, 5s)) {
        service.platform.releasePauses();
        return started.get();
    }
    service.platform.setSecurity(kBinary, testsupport::parseSddl(everyoneMayWrite));
    service.platform.releasePauses();
    return started.get();
}

// A fault below the manager (here: the copy of wintun.dll throws) is
// answered as the service answers it, which then stops.
std::string startThatFaults(Service& service) {
    service.platform.addFile(R"(C:\core\bin\wintun.dll)");
    service.platform.beforeNextMove([] { throw std::runtime_error("the platform broke"); });
    std::string line = service.answer(service.start());
    if (service.faults != 1) return "no fault reported";
    return line;
}

std::string startOfAStoppingService(Service& service) {
    (void)service.manager.shutDown();
    return service.answer(service.start());
}

TEST(RefusalsTest, EveryRefusalCarriesItsCodeAndEveryCodeIsUsed) {
    const std::string kEveryoneMayWrite = "O:SYD:(A;;FA;;;SY)(A;;FA;;;WD)";
    const RefusalCase cases[] = {
        {"not JSON", "bad_request", [](Service& s) { return s.answer("stop_clash\n"); }},
        {"an empty line", "bad_request", [](Service& s) { return s.answer("\n"); }},
        {"a line past the cap", "line_too_long", [](Service&) { return tooLongLineRefusal(); }},
        {"no timestamp", "stale_timestamp",
         [](Service& s) {
             return s.answer(R"({"command":"get_status"})"
                             "\n");
         }},
        {"a clock 40 s behind", "stale_timestamp",
         [](Service& s) {
             return s.answer(R"({"command":"get_status","timestamp":)" + std::to_string(s.clock.wallSecondsNow() - 40) +
                             "}\n");
         }},
        {"an unknown command", "unknown_command", [](Service& s) { return s.answer(s.request("get_versio")); }},
        {"a start without payload", "bad_payload", [](Service& s) { return s.answer(s.request("start_clash")); }},
        {"a get_log after a negative number", "bad_payload",
         [](Service& s) { return s.answer(s.request("get_log", R"({"after":-1})")); }},
        {"a missing core", "binary_not_found", [](Service& s) { return s.answer(s.start(R"(C:\core\bin\gone.exe)")); }},
        {"an empty core path", "binary_not_found", [](Service& s) { return s.answer(s.start("")); }},
        {"a missing configuration", "config_not_found",
         [](Service& s) { return s.answer(s.start(kBinary, R"(C:\core\conf\gone.yaml)")); }},
        {"a relative core path", "path_refused", [](Service& s) { return s.answer(s.start("core.exe")); }},
        {"a core in the Windows folder", "path_refused",
         [](Service& s) {
             s.platform.addFile(R"(C:\Windows\core.exe)");
             return s.answer(s.start(R"(C:\Windows\core.exe)"));
         }},
        {"a core path that cannot be made full", "path_refused",
         [](Service& s) {
             s.platform.setFullPath(kBinary, Error::failure("The filename is incorrect."));
             return s.answer(s.start());
         }},
        {"a core that cannot be read", "path_refused",
         [](Service& s) {
             s.platform.failRead(kBinary);
             return s.answer(s.start());
         }},
        {"a name longer than a file's", "path_refused",
         [](Service& s) { return s.answer(s.start(R"(C:\core\)" + std::string(300, 'n') + ".exe")); }},
        {"a configuration folder that is a file", "path_refused",
         [](Service& s) {
             s.platform.addFile(R"(C:\core\settings)");
             return s.answer(s.start(kBinary, kConfig, R"(C:\core\settings)"));
         }},
        {"a configuration folder that does not exist", "config_not_found",
         [](Service& s) { return s.answer(s.start(kBinary, kConfig, R"(C:\core\absent)")); }},
        {"a core that cannot be held in place", "path_refused",
         [](Service& s) {
             s.platform.failHold(kBinary,
                                 "The process cannot access the file because it is being used by another "
                                 "process.");
             return s.answer(s.start());
         }},
        {"rights changed before the launch", "not_trusted",
         [&](Service& s) { return startWhoseCoreChangesBeforeTheLaunch(s, kEveryoneMayWrite); }},
        {"a core anyone may change", "not_trusted",
         [&](Service& s) {
             s.platform.setSecurity(kBinary, testsupport::parseSddl(kEveryoneMayWrite));
             return s.answer(s.start());
         }},
        {"a core whose rights cannot be read", "not_trusted",
         [](Service& s) {
             s.platform.setSecurity(kBinary, Error::failure("Access is denied."));
             return s.answer(s.start());
         }},
        {"a text file named .exe", "not_a_program",
         [](Service& s) {
             s.platform.addFile(kBinary, "@echo off\r\n");
             return s.answer(s.start());
         }},
        {"a launch that fails", "start_failed",
         [](Service& s) {
             s.platform.failLaunches("The system cannot find the file specified.");
             return s.answer(s.start());
         }},
        {"no pipe for the core's output", "start_failed",
         [](Service& s) {
             s.platform.failPipeCreation(0);
             return s.answer(s.start());
         }},
        {"a core that cannot be ended", "stop_failed", stopOfACoreThatCannotBeEnded},
        {"a start while the service stops", "busy_stopping", startOfAStoppingService},
        {"a fault inside the service", "internal_error", startThatFaults},
    };
    std::set<std::string> met;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        const std::string line = c.refuse(service);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        const Result<Response> response = decodeResponse(line);
        ASSERT_TRUE(response.ok()) << line;
        EXPECT_FALSE(response->success) << line;
        EXPECT_FALSE(response->error.empty()) << line;
        EXPECT_EQ(response->code, c.code) << line;
        // The code comes right after the error, as the protocol's page says.
        EXPECT_NE(line.find(R"(","code":")" + std::string(c.code) + "\""), std::string::npos) << line;
        met.insert(response->code);
        service.platform.finishAllAndWaitForTasks();
    }
    for (const RefusalCodeEntry& entry : kRefusalCodes) {
        EXPECT_TRUE(met.count(std::string(entry.name))) << "no refusal of the walk has the code " << entry.name;
    }
    EXPECT_EQ(met.size(), kRefusalCodes.size());
}

// A stale timestamp tells the client the service's time and the window, so
// that it can set its clock right and ask again at once.
TEST(RefusalsTest, AStaleTimestampCarriesTheServiceTimeAndTheWindow) {
    Service service;
    for (const std::int64_t offset : {-31, 6, -40, 10}) {
        SCOPED_TRACE(offset);
        const std::int64_t now = service.clock.wallSecondsNow();
        const std::string line =
            service.answer(R"({"command":"get_version","timestamp":)" + std::to_string(now + offset) + "}\n");
        EXPECT_EQ(line, R"({"success":false,"error":"Request timestamp invalid or expired","code":"stale_timestamp",)"
                        R"("server_time":)" +
                            std::to_string(now) + R"(,"window":{"behind":30,"ahead":5}})" + "\n");
        // Corrected with what the refusal says, the request is served.
        const std::string retried =
            service.answer(R"({"command":"get_version","timestamp":)" + std::to_string(now) + "}\n");
        EXPECT_TRUE(retried.starts_with(R"({"success":true,"data":{"service_version":)")) << retried;
        service.clock.setWall(now + 1000);
    }
}

}  // namespace
}  // namespace brimlox
