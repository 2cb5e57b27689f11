#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol/core_control.h"
#include "protocol/records.h"
#include "support/core_result_printers.h"
#include "support/fake_clock.h"

namespace brimlox::testsupport {

// A core manager that records every call and answers with preset results.
// It can take time on a FakeClock, as a real start or stop does, and can be
// told to throw to stand for a fault inside the manager.
class RecordingCore final : public CoreControl {
public:
    StatusResult status() override { return perform("status", statusResult); }
    StatusResult start(const std::string& binaryPath, const std::string& configDir, const std::string& configPath,
                       const std::string& requesterSid) override {
        requesters.push_back(requesterSid);
        return perform("start(" + binaryPath + "|" + configDir + "|" + configPath + ")", startResult);
    }
    StopResult stop() override { return perform("stop", stopResult); }
    StopResult shutDown() override { return perform("shutDown", stopResult); }

    std::vector<std::string> calls;
    std::vector<std::string> requesters;  // the account each start was asked for by
    StatusResult statusResult = ClashStatus{};
    StatusResult startResult = ClashStatus{true, 4242, 0};
    StopResult stopResult = StopOutcome::NotRunning;

    FakeClock* clock = nullptr;              // moved by commandTime on every call
    std::chrono::nanoseconds commandTime{};  // how long each call takes
    std::function<void()> fault;             // called at the start of every call, may throw

private:
    template <typename Result>
    Result perform(std::string call, const Result& result) {
        if (fault) fault();
        calls.push_back(std::move(call));
        if (clock != nullptr) clock->advance(commandTime);
        return result;
    }
};

}  // namespace brimlox::testsupport
