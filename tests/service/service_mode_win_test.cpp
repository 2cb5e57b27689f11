// Service mode started by something other than the service manager, as when
// the executable runs from a scheduled task without arguments. Under Wine a
// dispatcher started outside the service manager connects to whatever service
// start is pending, so these run only while no other test starts the service.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "service/service_host_win.h"
#include "service/service_mode_win.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

class UntouchedCore final : public CoreControl {
public:
    StatusResult status() override { return fail(); }
    StatusResult start(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return fail();
    }
    StopResult stop() override { return fail(); }
    StopResult shutDown() override { return fail(); }

private:
    static Refusal fail() {
        ADD_FAILURE() << "the core must not be touched when the service never started";
        return Refusal(RefusalCode::InternalError, "untouched");
    }
};

TEST(ServiceModeTest, OutsideTheServiceManagerLogsTheFailureAndClosesTheLog) {
    ServiceLog serviceLog;
    testsupport::RecordingSink sink;
    UntouchedCore core;
    runServiceWithLog(serviceLog, sink, core);

    EXPECT_EQ(sink.texts(), (std::vector<std::string>{
                                "info: Starting brimlox_tun_service service",
                                "error: Service failed: " + systemMessage(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
                            }));
    EXPECT_EQ(sink.closeCount(), 1);
    // The closed sink is no longer the process-wide log.
    serviceLog.info("late line of a task that outlived the service");
    EXPECT_EQ(sink.lines().size(), 2u);
}

TEST(ServiceHostTest, ReturnsTheDispatcherErrorOutsideTheServiceManager) {
    bool executed = false;
    const Error failure = runServiceHost(kServiceName, [&](ServiceSession&) {
        executed = true;
        return ServiceOutcome{};
    });
    EXPECT_TRUE(failure.failed());
    EXPECT_EQ(failure.systemCode(), static_cast<std::uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_FALSE(executed);
}

}  // namespace
}  // namespace brimlox
