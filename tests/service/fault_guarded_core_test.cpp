#include <gtest/gtest.h>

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
        CommandResult (*call)(CoreControl&);
        std::string_view refusal;
    };
    const Case cases[] = {
        {"status", [](CoreControl& c) { return c.status(); }, kStatusInternalError},
        {"start", [](CoreControl& c) { return c.start("a", "b", "c", "d"); }, kStartInternalError},
        {"stop", [](CoreControl& c) { return c.stop(); }, kStopInternalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded guarded;
        guarded.inner.fault = [] { throw std::runtime_error("the platform broke"); };
        const CommandResult result = c.call(guarded.core);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error(), c.refusal);
        ASSERT_TRUE(result.refusal().has_value());
        EXPECT_EQ(result.refusal()->code(), RefusalCode::InternalError);
        EXPECT_EQ(guarded.log.texts(), (std::vector<std::string>{"error: " + std::string(c.refusal) +
                                                                 ": the platform broke; stopping the service"}));
        EXPECT_EQ(guarded.faults, 1);
    }
}

TEST(FaultGuardedCoreTest, WhatIsNotAnExceptionPassesThroughUnchanged) {
    Guarded guarded;
    const Refusal notFound(RefusalCode::BinaryNotFound, "Binary not found: a");
    guarded.inner.startResult = CommandResult::refused(notFound);
    EXPECT_EQ(guarded.core.start("a", "b", "c", "d").refusal(), notFound);
    EXPECT_EQ(guarded.core.status().data(), guarded.inner.statusResult.data());
    EXPECT_EQ(guarded.core.stop().data(), guarded.inner.stopResult.data());
    EXPECT_EQ(guarded.inner.calls, (std::vector<std::string>{"start(a|b|c)", "status", "stop"}));
    EXPECT_EQ(guarded.faults, 0);
    EXPECT_TRUE(guarded.log.texts().empty());
}

}  // namespace
}  // namespace brimlox
