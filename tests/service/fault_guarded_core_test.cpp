#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/fault_guarded_core.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testsupport::RecordingCore;
using testsupport::RecordingSink;

struct Guarded {
    RecordingCore inner;
    RecordingSink log;
    int faults = 0;
    FaultGuardedCore core{inner, log, [this] { ++faults; }};
};

TEST(FaultGuardedCoreTest, ACommandThatThrowsIsAnsweredLoggedAndStopsTheService) {
    struct Case {
        const char* name;
        std::optional<Refusal> (*refusalOf)(CoreControl&);
        std::string_view refusal;
    };
    const Case cases[] = {
        {"status", [](CoreControl& c) { return c.status().refusal(); }, kStatusInternalError},
        {"start", [](CoreControl& c) { return c.start("a", "b", "c", "d").refusal(); }, kStartInternalError},
        {"stop", [](CoreControl& c) { return c.stop().refusal(); }, kStopInternalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded guarded;
        guarded.inner.fault = [] { throw std::runtime_error("the platform broke"); };
        EXPECT_EQ(c.refusalOf(guarded.core), Refusal(RefusalCode::InternalError, std::string(c.refusal)));
        EXPECT_EQ(guarded.log.texts(), (std::vector<std::string>{"error: " + std::string(c.refusal) +
                                                                 ": the platform broke; stopping the service"}));
        EXPECT_EQ(guarded.faults, 1);
    }
}

TEST(FaultGuardedCoreTest, WhatIsNotAnExceptionPassesThroughUnchanged) {
    Guarded guarded;
    const Refusal notFound(RefusalCode::BinaryNotFound, "Binary not found: a");
    guarded.inner.startResult = notFound;
    guarded.inner.statusResult = ClashStatus{true, 7, 3};
    guarded.inner.stopResult = StopOutcome::Stopped;
    EXPECT_EQ(guarded.core.start("a", "b", "c", "d").refusal(), notFound);
    EXPECT_EQ(guarded.core.status().value(), (ClashStatus{true, 7, 3}));
    EXPECT_EQ(guarded.core.stop().value(), StopOutcome::Stopped);
    EXPECT_EQ(guarded.inner.calls, (std::vector<std::string>{"start(a|b|c)", "status", "stop"}));
    EXPECT_EQ(guarded.faults, 0);
    EXPECT_TRUE(guarded.log.texts().empty());
}

}  // namespace
}  // namespace brimlox
