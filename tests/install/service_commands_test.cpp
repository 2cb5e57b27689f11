/*
 * Runs the install, uninstall, start and stop commands against a service manager, registry and
 * clock held in memory, so no real service is touched. The commands reach the system through the
 * ServiceSystem interface; the fake behind it logs their calls, refuses those a test names and
 * works out the service's state from the times at which a start, stop or deletion was asked. Its
 * clock moves only when a command pauses or waits for a process, which makes elapsed times exact.
 * A test sets the fake's fields first, runs one command, then compares the error text, the call
 * order and the time taken, and checks that no handle stayed open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/service_limits.h"
#include "install/service_commands.h"
#include "service/service_status.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Long enough to stand for "never" in a test, short enough to add to a time.
constexpr milliseconds kNever = std::chrono::hours(1000);

// How the fake service answers a stop request it accepted: it may go on
// reporting running for a while (as a service that reports its stop late
// does), then reports stop pending with its wait hint, then stopped; its
// process ends some time after that.
struct StopBehaviour {
    // The durations follow one another from the moment of the request. With {6s, 2s, 15000, 300ms}
    // the service reports running until 6 s, stop pending until 8 s and stopped from then on, and
    // its process ends at 8.3 s.
    milliseconds runningFor{0};
    milliseconds pendingFor{0};
    // Reported only while the stop is pending; the other states carry no hint from here.
    std::uint32_t waitHintMs = 15000;
    // Counted from stopped, not from the request: a service can be reported stopped while its
    // process still holds its files.
    milliseconds processLingersFor{0};
};

// How it answers a start: start pending for a while, then running, or
// stopped with the given exit codes.
struct StartBehaviour {
    milliseconds pendingFor{0};
    // The exit codes below count only when this is set and `pendingFor` has passed.
    bool stopsInstead = false;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;
};

// A service manager, a registry and a clock in memory. Every call is written
// to `calls` in a short form, so tests can check the order of steps and of
// closes; any call can be made to fail by naming it in `refuse`. Time passes
// only in pause and in the wait for a process, so a test of a 40-second wait
// takes no time at all.
class FakeServiceSystem final : public ServiceSystem {
public:
    // Each kind of handle has its own number, so the call log shows which one was closed:
    // "closeServiceHandle 3" is the service just created, 2 one that was opened, 1 the manager.
    static constexpr Handle kManager = 1;
    static constexpr Handle kExistingService = 2;
    static constexpr Handle kNewService = 3;
    static constexpr Handle kApplicationKey = 10;
    static constexpr Handle kSourceKey = 11;
    static constexpr Handle kServiceProcess = 20;
    static constexpr std::uint32_t kServiceProcessId = 77;

    // A call is logged before it is checked for refusal, so a refused step still appears as the
    // last one tried. `now` and `printLine` leave no entry here.
    std::vector<std::string> calls;
    // Holds method names without their arguments. Registry values are the exception: "setValue
    // TypesSupported" refuses that one value and lets the others through.
    std::set<std::string> refuse;
    // The system code of a refused call; 5 (access denied) unless named here.
    std::map<std::string, std::uint32_t> refusalCodes;
    std::u16string path = u"C:\\Program Files\\Brimlox\\brimlox-tun-service.exe";
    // Stays true after deleteService and is cleared by a later openService, because the manager
    // knows a deleted service for as long as a handle to it is open. Tests that only ask whether
    // it was deleted use registered().
    bool serviceInstalled = false;
    bool sourceKeyExists = false;
    std::map<std::string, std::string> sourceValues;
    Registration registration;
    std::string description;
    std::string restartActions;
    bool restartAfterFailedStop = false;
    std::optional<milliseconds> preshutdownTimeout;
    std::vector<std::string> printed;
    // The handles open at this moment. Opening adds and closing removes, so opening one twice,
    // closing one twice or using a closed one fails the test on the spot.
    std::set<Handle> open;

    // The service's life, on the fake clock.
    bool running = false;
    StopBehaviour onStop;
    StartBehaviour onStart;
    // Another program's handle to the service, which keeps a deleted service
    // known until it is closed, this long after the deletion.
    milliseconds otherHandleClosedAfterDeletion{0};

    // Puts the service in the state an earlier, unfinished removal leaves: deleted, yet still
    // known. The delay for the other handle counts from the clock at this call.
    void markForDeletion() { deletedAt = clock; }
    // Registered and not deleted: a deleted service the manager still knows
    // (because a handle to it is open) counts as gone here.
    bool registered() const { return serviceInstalled && !deletedAt; }

    MonotonicTime clock{};
    // Time since the fake was made, as the clock starts at its zero point.
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(clock - MonotonicTime{}); }
    // Holds the pauses between status looks only; time spent in waitForProcessEnd moves the clock
    // without being listed here.
    std::vector<milliseconds> pauses;

    Result<std::u16string> ownExecutablePath() override {
        calls.push_back("ownExecutablePath");
        if (refused("ownExecutablePath")) return failure("ownExecutablePath");
        return path;
    }
    Result<Handle> openManager() override {
        calls.push_back("openManager");
        if (refused("openManager")) return failure("openManager");
        return opened(kManager);
    }
    Result<Handle> openService(Handle manager, std::string_view name) override {
        calls.push_back("openService " + std::string(name));
        expectOpen(manager);
        if (refused("openService")) return failure("openService");
        // A deletion takes effect when somebody looks. With a delay of 0 the next open already
        // fails; with 2 s, opens at 0 to 1.9 s succeed and the one at 2 s finds nothing. The
        // refusal above comes first, so a refused open never clears the flag.
        if (deletedAt && clock >= *deletedAt + otherHandleClosedAfterDeletion) serviceInstalled = false;
        if (!serviceInstalled) return Error::failure("The specified service does not exist.", 1060);
        return opened(kExistingService);
    }
    Result<Handle> createService(Handle manager, const Registration& r) override {
        calls.push_back("createService");
        expectOpen(manager);
        if (refused("createService")) return failure("createService");
        // The fake does not check for an existing service of that name. It is the command's
        // earlier openService that keeps one from being overwritten.
        registration = r;
        serviceInstalled = true;
        return opened(kNewService);
    }
    Error setDescription(Handle service, std::string_view text) override {
        calls.push_back("setDescription");
        expectOpen(service);
        if (refused("setDescription")) return failure("setDescription");
        description = text;
        return {};
    }
    Error setRestartActions(Handle service, std::uint32_t reset, const RestartAction* actions,
                            std::size_t count) override {
        calls.push_back("setRestartActions");
        expectOpen(service);
        if (refused("setRestartActions")) return failure("setRestartActions");
        // Folds the whole list into one text, so a test compares reset period, order and delays at
        // once. The reset period and the delays are written as plain numbers, with no unit.
        restartActions = "reset " + std::to_string(reset) + ":";
        for (std::size_t i = 0; i < count; ++i)
            restartActions += " restart after " + std::to_string(actions[i].delayMs);
        return {};
    }
    Error setRestartAfterFailedStop(Handle service) override {
        calls.push_back("setRestartAfterFailedStop");
        expectOpen(service);
        if (refused("setRestartAfterFailedStop")) return failure("setRestartAfterFailedStop");
        restartAfterFailedStop = true;
        return {};
    }
    Error setPreshutdownTimeout(Handle service, milliseconds timeout) override {
        calls.push_back("setPreshutdownTimeout");
        expectOpen(service);
        if (refused("setPreshutdownTimeout")) return failure("setPreshutdownTimeout");
        preshutdownTimeout = timeout;
        return {};
    }
    Error startService(Handle service) override {
        calls.push_back("startService");
        expectOpen(service);
        if (refused("startService")) return failure("startService");
        // A start is refused as long as the service runs or has been asked to stop, even if that
        // stop is over by now: the fake plays one start or one stop, not a restart.
        if (running || stopAskedAt) return Error::failure("An instance of the service is already running.", 1056);
        // Only the time is noted and `running` stays false. What the service does next follows
        // from `onStart` whenever the status is asked.
        startAskedAt = clock;
        return {};
    }
    Error stopService(Handle service) override {
        calls.push_back("stopService");
        expectOpen(service);
        if (refused("stopService")) return failure("stopService");
        // The order of these checks decides the code: a service that was never running answers
        // kErrorServiceNotActive, one already asked to stop answers 1061. `running` stays true
        // after the request, since statusNow looks at the request's time first.
        if (!running) return Error::failure("The service has not been started.", kErrorServiceNotActive);
        if (stopAskedAt) return Error::failure("The service cannot accept control messages at this time.", 1061);
        stopAskedAt = clock;
        return {};
    }
    Result<Status> queryStatus(Handle service) override {
        calls.push_back("queryStatus");
        expectOpen(service);
        if (refused("queryStatus")) return failure("queryStatus");
        return statusNow();
    }
    Error deleteService(Handle service) override {
        calls.push_back("deleteService");
        expectOpen(service);
        if (refused("deleteService")) return failure("deleteService");
        // A second deletion is an error of its own, and the first deletion's time is kept, so the
        // delay for the other handle does not start again.
        if (deletedAt) return Error::failure("The specified service has been marked for deletion.", 1072);
        deletedAt = clock;
        return {};
    }
    void closeServiceHandle(Handle handle) override {
        calls.push_back("closeServiceHandle " + std::to_string(handle));
        closed(handle);
    }
    Result<Handle> openProcess(std::uint32_t processId) override {
        calls.push_back("openProcess " + std::to_string(processId));
        EXPECT_EQ(processId, kServiceProcessId);
        // Fails once the process has ended, as there is nothing left to open. A command that wants
        // to wait for the process has to open it before asking for the stop.
        if (refused("openProcess") || !processRuns()) return failure("openProcess");
        return opened(kServiceProcess);
    }
    bool waitForProcessEnd(Handle process, milliseconds wait) override {
        calls.push_back("waitForProcessEnd");
        expectOpen(process);
        const std::optional<MonotonicTime> end = processEnd();
        // An end that falls exactly on the limit still counts. The clock jumps to the end and not
        // past it, so a process ending at 1700 ms is seen at 1700 ms. The maximum keeps time from
        // running backwards when the process ended before the wait began.
        if (end && *end <= clock + wait) {
            clock = std::max(clock, *end);
            return true;
        }
        // No end within the wait, or no stop asked and so no end known: the full wait passes, just
        // as it would for a real caller.
        clock += wait;
        return false;
    }
    void closeProcess(Handle process) override {
        calls.push_back("closeProcess " + std::to_string(process));
        closed(process);
    }
    Result<Handle> openApplicationLogKey(KeyAccess access) override {
        calls.push_back(access == KeyAccess::createSubKey ? "openApplicationLogKey createSubKey"
                                                          : "openApplicationLogKey setValue");
        if (refused("openApplicationLogKey")) return failure("openApplicationLogKey");
        return opened(kApplicationKey);
    }
    Result<CreatedKey> createSubKey(Handle parent, std::string_view name) override {
        calls.push_back("createSubKey " + std::string(name));
        expectOpen(parent);
        if (refused("createSubKey")) return failure("createSubKey");
        // Read before the flag is set, otherwise a new key would be reported as an existing one
        // and the command would write no values to it.
        const bool existed = sourceKeyExists;
        sourceKeyExists = true;
        return CreatedKey{opened(kSourceKey), existed};
    }
    Error setDwordValue(Handle key, std::string_view name, std::uint32_t value) override {
        // The type goes into the stored text, so a value written with the wrong type cannot
        // compare equal.
        return setValue(key, name, "dword " + std::to_string(value));
    }
    Error setExpandStringValue(Handle key, std::string_view name, std::string_view value) override {
        return setValue(key, name, "expand " + std::string(value));
    }
    void deleteSubKey(Handle parent, std::string_view name) override {
        calls.push_back("deleteSubKey " + std::string(name));
        expectOpen(parent);
        // Checks `serviceInstalled`, not registered(): being marked for deletion is not enough.
        // The manager must have forgotten the service, which the fake notices only when
        // openService is called again.
        EXPECT_FALSE(serviceInstalled) << "the event source went while the service was still known";
        sourceKeyExists = false;
        sourceValues.clear();
    }
    void closeKey(Handle key) override {
        calls.push_back("closeKey " + std::to_string(key));
        closed(key);
    }
    // Reading the time does not advance it, so a command that loops without pausing or waiting
    // would never reach its time limit here.
    MonotonicTime now() override { return clock; }
    void pause(milliseconds duration) override {
        calls.push_back("pause");
        // Kept as asked, so a test can check each interval and not just their sum.
        pauses.push_back(duration);
        clock += duration;
    }
    void printLine(std::string_view line) override { printed.emplace_back(line); }

    static std::string refusal(const std::string& call) { return call + " refused"; }

private:
    // An empty value means the event has not happened. Status, process end and removal are worked
    // out from these three times and the clock, so there is no state to update as time passes.
    std::optional<MonotonicTime> stopAskedAt;
    std::optional<MonotonicTime> startAskedAt;
    std::optional<MonotonicTime> deletedAt;

    // A stop request outranks a start, and without either the state is simply `running`. Nothing
    // is stored, so two calls at the same clock time give the same answer.
    Status statusNow() const {
        Status status;
        if (stopAskedAt) {
            const MonotonicTime pendingFrom = *stopAskedAt + onStop.runningFor;
            const MonotonicTime stoppedFrom = pendingFrom + onStop.pendingFor;
            // Each phase includes its first moment and excludes its last: with 6 s running and 2 s
            // pending, the state at exactly 6 s is stop pending and at exactly 8 s stopped. A
            // phase of length zero is never seen.
            status.state = clock < pendingFrom   ? kStateRunning
                           : clock < stoppedFrom ? kStateStopPending
                                                 : kStateStopped;
            if (status.state == kStateStopPending) {
                status.waitHintMs = onStop.waitHintMs;
                status.checkPoint = 1;
            }
        } else if (startAskedAt) {
            // With no pending time the start has settled at the first look, so a test without
            // `onStart` sees running at once.
            const bool settled = clock >= *startAskedAt + onStart.pendingFor;
            status.state = !settled ? kStateStartPending : onStart.stopsInstead ? kStateStopped : kStateRunning;
            if (settled && onStart.stopsInstead) {
                // Set only after the service stopped instead of running; while it is still
                // starting the codes keep their defaults.
                status.win32ExitCode = onStart.win32ExitCode;
                status.serviceExitCode = onStart.serviceExitCode;
            }
        } else {
            status.state = running ? kStateRunning : kStateStopped;
        }
        // A stopped service names no process, even one that lingers. The id can therefore be read
        // only before the stop is complete.
        if (status.state != kStateStopped) status.processId = kServiceProcessId;
        return status;
    }
    // When the service's process ends, once it is known.
    std::optional<MonotonicTime> processEnd() const {
        // Without a stop request the process has no end in sight. Once one was made, the three
        // durations add up from it: 0 ms, 1 s and 700 ms end it 1700 ms after the request.
        if (!stopAskedAt) return std::nullopt;
        return *stopAskedAt + onStop.runningFor + onStop.pendingFor + onStop.processLingersFor;
    }
    bool processRuns() const {
        // A service that was merely started has no process here, because a start does not set
        // `running`.
        if (!running && !stopAskedAt) return false;
        const std::optional<MonotonicTime> end = processEnd();
        return !end || clock < *end;
    }

    bool refused(const std::string& call) const { return refuse.count(call) != 0; }
    Error failure(const std::string& call) const {
        const auto code = refusalCodes.find(call);
        // The text names the call and the code defaults to 5, which lets tests tell a refusal from
        // the errors the fake gives by its own rules, such as 1060.
        return Error::failure(refusal(call), code == refusalCodes.end() ? 5 : code->second);
    }
    Handle opened(Handle handle) {
        // The numbers are fixed, so a handle may be opened again after it was closed, as the
        // repeated looks for a deleted service do, but not while it is still open.
        EXPECT_TRUE(open.insert(handle).second) << "handle " << handle << " opened twice";
        return handle;
    }
    void closed(Handle handle) { EXPECT_EQ(open.erase(handle), 1u) << "handle " << handle << " was not open"; }
    void expectOpen(Handle handle) const { EXPECT_EQ(open.count(handle), 1u) << "handle " << handle << " used"; }
    Error setValue(Handle key, std::string_view name, const std::string& data) {
        // The data is left out of the log and checked in `sourceValues` instead. A refused value
        // is logged but not stored.
        calls.push_back("setValue " + std::string(name));
        expectOpen(key);
        if (refused("setValue " + std::string(name))) return failure("setValue " + std::string(name));
        sourceValues[std::string(name)] = data;
        return {};
    }
};

using Calls = std::vector<std::string>;

// The steps for a source that does not exist yet. Both keys are closed in the reverse order of
// opening, and before the service handles.
const Calls kRegisterSource = {
    "openApplicationLogKey createSubKey",
    "createSubKey brimlox_tun_service",
    "setValue CustomSource",
    "setValue EventMessageFile",
    "setValue TypesSupported",
    "closeKey 11",
    "closeKey 10",
};

// Each entry starts with the type used to write it. %SystemRoot% stays unexpanded, because it is
// stored as an expandable string.
const std::map<std::string, std::string> kSourceValues = {
    {"CustomSource", "dword 1"},
    {"EventMessageFile", R"(expand %SystemRoot%\System32\EventCreate.exe)"},
    {"TypesSupported", "dword 7"},
};

// Takes the first list by value, since it is extended, and leaves the shared constants as they
// are.
Calls concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every command must leave nothing open, whatever way it took out.
void expectAllClosed(const FakeServiceSystem& system) { EXPECT_TRUE(system.open.empty()); }

// The whole path without a refusal. The full call list is compared, so a step added, dropped or
// moved in installService has to be reflected here.
TEST(InstallServiceTest, RegistersTheServiceAndItsEventSource) {
    FakeServiceSystem system;
    EXPECT_FALSE(installService(system).failed());

    // The service is opened before it is created, to find out whether it exists. That open fails,
    // so no close of handle 2 follows.
    EXPECT_EQ(system.calls,
              concat({"ownExecutablePath", "openManager", "openService brimlox_tun_service", "createService",
                      "setDescription", "setRestartActions", "setRestartAfterFailedStop", "setPreshutdownTimeout"},
                     concat(kRegisterSource, {"closeServiceHandle 3", "closeServiceHandle 1"})));
    EXPECT_EQ(system.registration.name, "brimlox_tun_service");
    EXPECT_EQ(system.registration.displayName, "Brimlox TUN Service");
    EXPECT_EQ(system.registration.account, "LocalSystem");
    EXPECT_EQ(system.description, "Enables TUN mode for Brimlox Vizor by running Clash core with system privileges");
    EXPECT_EQ(system.restartActions, "reset 86400: restart after 5000 restart after 10000 restart after 30000");
    EXPECT_TRUE(system.restartAfterFailedStop);
    EXPECT_EQ(system.sourceValues, kSourceValues);
    // The service's whole stop, and below the system's own three minutes.
    EXPECT_EQ(system.preshutdownTimeout, milliseconds(kPreshutdownTimeout));
    // These two bounds fix the constant's range: shorter than the service's own stop and the
    // system would cut it off, while three minutes or more would ask for no less than the system's
    // own time.
    EXPECT_GE(kPreshutdownTimeout, kServiceStopBound);
    EXPECT_LT(kPreshutdownTimeout, std::chrono::minutes(3));
    EXPECT_TRUE(system.printed.empty());
    expectAllClosed(system);
}

// Without quotes, a path with a blank could be split at the blank and taken for a program and its
// argument.
TEST(InstallServiceTest, RegistersThePathQuotedAsOneArgument) {
    struct Case {
        std::u16string path;
        std::string commandLine;
    };
    const std::vector<Case> cases = {
        {u"C:\\Program Files\\Brimlox\\svc.exe", "\"C:\\Program Files\\Brimlox\\svc.exe\""},
        {u"C:\\Brimlox\\svc.exe", "C:\\Brimlox\\svc.exe"},
        {u"C:\\Br\u00EEmlox\\tab\there.exe", "\"C:\\Br\xC3\xAEmlox\\tab\there.exe\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        FakeServiceSystem system;
        system.path = c.path;
        ASSERT_FALSE(installService(system).failed());
        EXPECT_EQ(system.registration.commandLine, c.commandLine);
    }
}

// Each case refuses one step and lists the calls up to it plus the clean-up, which proves that no
// later step was tried.
TEST(InstallServiceTest, FailuresBeforeTheServiceExistsReturnTheSystemErrorAndRegisterNothing) {
    struct Case {
        std::string refused;
        Calls calls;
    };
    // The failing step decides what is to be closed: nothing before the manager is open, handle 1
    // after that, and handle 3 as well once the service was created. The deletion needs the
    // service handle, so it comes before that close.
    const std::vector<Case> cases = {
        {"ownExecutablePath", {"ownExecutablePath"}},
        {"openManager", {"ownExecutablePath", "openManager"}},
        {"createService",
         {"ownExecutablePath", "openManager", "openService brimlox_tun_service", "createService",
          "closeServiceHandle 1"}},
        // A service is never left without its description: it is deleted again.
        {"setDescription",
         {"ownExecutablePath", "openManager", "openService brimlox_tun_service", "createService", "setDescription",
          "deleteService", "closeServiceHandle 3", "closeServiceHandle 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        FakeServiceSystem system;
        system.refuse = {c.refused};
        const Error error = installService(system);
        EXPECT_EQ(error.message(), FakeServiceSystem::refusal(c.refused));
        EXPECT_EQ(error.systemCode(), 5u);
        EXPECT_EQ(system.calls, c.calls);
        // Uses registered() because the fake keeps `serviceInstalled` true after a deletion until
        // the next open, and installation does not look again.
        EXPECT_FALSE(system.registered());
        EXPECT_FALSE(system.sourceKeyExists);
        expectAllClosed(system);
    }
}

// The open succeeds here, so handle 2 has to be closed, and nothing after the lookup may run: no
// creation, no description and no registry call.
TEST(InstallServiceTest, AnExistingServiceIsLeftAlone) {
    FakeServiceSystem system;
    system.serviceInstalled = true;
    const Error error = installService(system);
    EXPECT_EQ(error.message(), "service brimlox_tun_service already exists");
    EXPECT_EQ(system.calls, (Calls{"ownExecutablePath", "openManager", "openService brimlox_tun_service",
                                   "closeServiceHandle 2", "closeServiceHandle 1"}));
    expectAllClosed(system);
}

// These settings are extras, unlike the description: a refusal is printed and the command still
// succeeds. Comparing the whole printed list also shows that the other settings went through
// without a warning.
TEST(InstallServiceTest, RefusedRecoveryActionsOrPreshutdownTimeWarnAndInstallationGoesOn) {
    struct Case {
        std::string refused;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"setRestartActions", "Warning: Failed to set recovery options: setRestartActions refused"},
        {"setRestartAfterFailedStop",
         "Warning: Failed to set recovery after a failed stop: setRestartAfterFailedStop refused"},
        {"setPreshutdownTimeout", "Warning: Failed to set pre-shutdown time: setPreshutdownTimeout refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        FakeServiceSystem system;
        system.refuse = {c.refused};
        EXPECT_FALSE(installService(system).failed());
        EXPECT_EQ(system.printed, std::vector<std::string>{c.warning});
        EXPECT_TRUE(system.serviceInstalled);
        EXPECT_EQ(system.sourceValues, kSourceValues);
        expectAllClosed(system);
    }
}

// The event source is optional, and its failures are not even printed. The service calls before
// and after it are the same in each case; just the registry part in between differs.
TEST(InstallServiceTest, EventSourceFailuresAreIgnoredAndAnExistingSourceIsUntouched) {
    struct Case {
        const char* name;
        std::set<std::string> refused;
        bool sourceKeyExists;
        Calls sourceCalls;
        std::map<std::string, std::string> values;
    };
    // A value that is refused ends the writing: the first value stays, the third is not tried, and
    // both keys are closed. For an existing key the handle is closed with no write, so its old
    // value survives.
    const std::vector<Case> cases = {
        {"application key refused", {"openApplicationLogKey"}, false, {"openApplicationLogKey createSubKey"}, {}},
        {"sub key refused",
         {"createSubKey"},
         false,
         {"openApplicationLogKey createSubKey", "createSubKey brimlox_tun_service", "closeKey 10"},
         {}},
        {"existing key",
         {},
         true,
         {"openApplicationLogKey createSubKey", "createSubKey brimlox_tun_service", "closeKey 11", "closeKey 10"},
         {{"EventMessageFile", "expand kept"}}},
        {"second value refused",
         {"setValue EventMessageFile"},
         false,
         {"openApplicationLogKey createSubKey", "createSubKey brimlox_tun_service", "setValue CustomSource",
          "setValue EventMessageFile", "closeKey 11", "closeKey 10"},
         {{"CustomSource", "dword 1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system;
        // Refusals and registry contents are both in place before the single call. The seeded
        // value belongs to the existing key alone; an absent key has none.
        system.refuse = c.refused;
        system.sourceKeyExists = c.sourceKeyExists;
        if (c.sourceKeyExists) system.sourceValues = {{"EventMessageFile", "expand kept"}};
        EXPECT_FALSE(installService(system).failed());
        EXPECT_EQ(system.calls, concat(concat({"ownExecutablePath", "openManager", "openService brimlox_tun_service",
                                               "createService", "setDescription", "setRestartActions",
                                               "setRestartAfterFailedStop", "setPreshutdownTimeout"},
                                              c.sourceCalls),
                                       {"closeServiceHandle 3", "closeServiceHandle 1"}));
        EXPECT_EQ(system.sourceValues, c.values);
        EXPECT_TRUE(system.printed.empty());
        expectAllClosed(system);
    }
}

// The calls without the status queries and pauses of a wait, whose number
// depends on how long the wait took.
Calls withoutPolls(const Calls& calls) {
    // Keeps the order of what remains. waitForProcessEnd is not dropped, since it marks a step of
    // its own and not a poll.
    Calls steps;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(steps),
                 [](const std::string& call) { return call != "queryStatus" && call != "pause"; });
    return steps;
}

// Takes whole seconds: a bound given in milliseconds would not convert implicitly, so the expected
// text cannot round it unnoticed.
std::string secondsText(std::chrono::seconds bound) { return std::to_string(bound.count()) + " s"; }

// A running service and its process, as the service manager shows them.
FakeServiceSystem runningService(StopBehaviour onStop = {}) {
    // Returned by value, so a test can go on to change its own copy. The event source is present
    // from the start, which gives the removal something to delete and the failure tests something
    // to keep.
    FakeServiceSystem system;
    system.serviceInstalled = true;
    system.sourceKeyExists = true;
    system.running = true;
    system.onStop = onStop;
    return system;
}

// The removal's steps with `looks` more opens (and closes) of a deleted
// service that the service manager still knows, after the close of its own
// handle.
Calls withLooksWhileKnown(Calls steps, int looks) {
    // Two places on from "deleteService" is just after "closeServiceHandle 2", the close of the
    // removal's own handle. The extra pairs go there, before the final open that fails and so has
    // no close. `steps` must contain "deleteService" with that close right behind it.
    const auto ownHandleClosed = std::find(steps.begin(), steps.end(), "deleteService") + 2;
    Calls extra;
    for (int i = 0; i < looks; ++i) {
        extra.push_back("openService brimlox_tun_service");
        extra.push_back("closeServiceHandle 2");
    }
    steps.insert(ownHandleClosed, extra.begin(), extra.end());
    return steps;
}

// The process is opened before the stop request, as a stopped service no longer names one. The
// second openService is the look that finds the service forgotten, and the source goes only after
// it. The manager stays open for that look and is closed last.
const Calls kUninstallRunning = {"openManager",
                                 "openService brimlox_tun_service",
                                 "openProcess 77",
                                 "stopService",
                                 "waitForProcessEnd",
                                 "closeProcess 20",
                                 "deleteService",
                                 "closeServiceHandle 2",
                                 "openService brimlox_tun_service",
                                 "openApplicationLogKey setValue",
                                 "deleteSubKey brimlox_tun_service",
                                 "closeKey 10",
                                 "closeServiceHandle 1"};

// Checks both the steps and the moment the command returned, because a removal that skipped a wait
// could still make the right calls.
TEST(UninstallServiceTest, StopsWaitsDeletesWaitsUntilForgottenAndOnlyThenRemovesTheSource) {
    struct Case {
        const char* name;
        FakeServiceSystem system;
        Calls steps;
        milliseconds doneAt;
    };
    // A stopped service refuses the stop request, which changes nothing.
    FakeServiceSystem stopped;
    // `running` stays false, so the status names no process: the steps for this case have no
    // openProcess and no wait.
    stopped.serviceInstalled = true;
    stopped.sourceKeyExists = true;
    FakeServiceSystem sourceGone = stopped;
    sourceGone.sourceKeyExists = false;
    const Calls uninstallStopped = {"openManager",
                                    "openService brimlox_tun_service",
                                    "stopService",
                                    "deleteService",
                                    "closeServiceHandle 2",
                                    "openService brimlox_tun_service",
                                    "openApplicationLogKey setValue",
                                    "deleteSubKey brimlox_tun_service",
                                    "closeKey 10",
                                    "closeServiceHandle 1"};
    FakeServiceSystem heldOpen = runningService();
    // Looks every 100 ms from 0 to 1900 ms find the service still known, which is 20 opens with
    // their closes; the one at 2000 ms fails and ends the wait.
    heldOpen.otherHandleClosedAfterDeletion = 2s;
    // An earlier removal that gave up while another program held the service.
    FakeServiceSystem markedAlready = stopped;
    // The first open still succeeds and deleteService answers that the service is marked already.
    // The removal takes that as deleted and waits: looks at 0 to 900 ms find it, 10 in all, and
    // the one at 1000 ms does not.
    markedAlready.markForDeletion();
    markedAlready.otherHandleClosedAfterDeletion = 1s;

    const std::vector<Case> cases = {
        {"stopped service", stopped, uninstallStopped, 0ms},
        {"stopped service, source gone", sourceGone, uninstallStopped, 0ms},
        // Reported running for 6 s more, then stop pending for 2 s; its
        // process ended 300 ms after stopped.
        {"running service with a slow stop", runningService({6s, 2s, 15000, 300ms}), kUninstallRunning, 8300ms},
        // Looked for every 100 ms until the other handle closes.
        {"deleted service held open elsewhere", heldOpen, withLooksWhileKnown(kUninstallRunning, 20), 2000ms},
        {"service marked for deletion already", markedAlready, withLooksWhileKnown(uninstallStopped, 10), 1000ms},
    };
    // Copied on purpose: the list is const, while the command changes the system it works on.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(uninstallService(c.system).failed());
        EXPECT_EQ(withoutPolls(c.system.calls), c.steps);
        // Exact equality is possible because nothing but pauses and process waits moves the clock.
        EXPECT_EQ(c.system.elapsed(), c.doneAt);
        EXPECT_FALSE(c.system.serviceInstalled);
        EXPECT_FALSE(c.system.sourceKeyExists);
        expectAllClosed(c.system);
    }
}

// The source must survive a removal that did not finish, because a service that is still
// registered may go on writing to the event log.
TEST(UninstallServiceTest, FailuresKeepTheEventSource) {
    struct Case {
        const char* name;
        FakeServiceSystem system;
        std::string error;
        // Tells failures before the deletion from those after it. In the first group the service
        // must not have been touched by deleteService.
        bool deleteAsked;
    };
    FakeServiceSystem noManager = runningService();
    noManager.refuse = {"openManager"};
    FakeServiceSystem notInstalled;
    // Present although no service is, so the check below that the source was left alone has
    // something to look at.
    notInstalled.sourceKeyExists = true;
    FakeServiceSystem openRefused = runningService();
    openRefused.refuse = {"openService"};
    FakeServiceSystem stopRefused = runningService();
    stopRefused.refuse = {"stopService"};
    FakeServiceSystem deletionRefused = runningService();
    deletionRefused.refuse = {"deleteService"};
    FakeServiceSystem heldForEver = runningService();
    // The deletion itself succeeds, but openService keeps finding the service, so the command runs
    // into kDeletionWait.
    heldForEver.otherHandleClosedAfterDeletion = kNever;

    // A failed open gives the same message whatever its cause: the refused one carries code 5 and
    // not 1060, yet reads as not installed.
    const std::vector<Case> cases = {
        {"manager refused", noManager, "openManager refused", false},
        // At once, and the event source is left alone.
        {"not installed", notInstalled, "service brimlox_tun_service is not installed", false},
        {"open refused for another cause", openRefused, "service brimlox_tun_service is not installed", false},
        // A running service that will not take the stop is not deleted under it.
        {"stop refused while running", stopRefused, "could not stop service: stopService refused", false},
        {"stop that does not end", runningService({0ms, kNever}),
         "still stop pending after " + secondsText(kStopCommandWait), false},
        {"deletion refused", deletionRefused, "deleteService refused", true},
        {"deleted, but another handle stays open", heldForEver,
         "the service was deleted, but the service manager still knows it after " + secondsText(kDeletionWait), true},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const Error error = uninstallService(c.system);
        EXPECT_EQ(error.message(), c.error);
        const Calls& calls = c.system.calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "deleteService"), c.deleteAsked ? 1 : 0);
        EXPECT_TRUE(c.system.sourceKeyExists);
        // The key is not even opened for the deletion, which is stricter than finding it still
        // there.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "openApplicationLogKey setValue"), 0);
        expectAllClosed(c.system);
    }
}

// Stopped alone is not enough: the command also waits for the process, through the handle it
// opened before the request.
TEST(StopServiceTest, ReturnsOnceTheServiceHasStoppedAndItsProcessHasEnded) {
    struct Case {
        const char* name;
        StopBehaviour onStop;
        milliseconds processEndedAt;
    };
    // The last figure is the sum of the three durations. In the last case that is the bound less 1
    // s, plus 500 ms of lingering, so the bound less 500 ms: late, but still a success.
    const std::vector<Case> cases = {
        {"at once", {}, 0ms},
        // A service that goes on reporting running after it was asked to stop.
        {"reported late", {6s, 2s, 15000, 0ms}, 8s},
        {"a process that outlives stopped", {0ms, 1s, 3000, 700ms}, 1700ms},
        {"a stop that takes most of the bound", {0ms, kStopCommandWait - 1s, 30000, 500ms}, kStopCommandWait - 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system = runningService(c.onStop);
        const Error error = stopService(system);
        EXPECT_FALSE(error.failed()) << error.message();
        EXPECT_EQ(system.elapsed(), c.processEndedAt);
        // Leaves out the polls, whose number differs by case, so the same list of steps holds for
        // the whole table.
        EXPECT_EQ(withoutPolls(system.calls),
                  (Calls{"openManager", "openService brimlox_tun_service", "openProcess 77", "stopService",
                         "waitForProcessEnd", "closeProcess 20", "closeServiceHandle 2", "closeServiceHandle 1"}));
        expectAllClosed(system);
    }
}

// Each message names the last thing seen, so a user can tell a service that ignored the request
// from one that hangs while stopping or leaves its process behind.
TEST(StopServiceTest, AStopThatDoesNotEndWithinTheBoundFailsWithWhatItSaw) {
    struct Case {
        const char* name;
        StopBehaviour onStop;
        std::string error;
    };
    const std::string bound = secondsText(kStopCommandWait);
    // A hint whose tenth does not divide the bound: the last pause is cut to
    // what is left of it.
    const std::vector<Case> cases = {
        {"still running", {kNever}, "still running after " + bound},
        {"still stop pending", {0ms, kNever, 7000}, "still stop pending after " + bound},
        {"a process that does not end",
         {0ms, 1s, 7000, kNever},
         "the service stopped, but its process still runs after " + bound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system = runningService(c.onStop);
        EXPECT_EQ(stopService(system).message(), c.error);
        // Neither early nor late. In the third case 1 s goes by until stopped, and the wait for
        // the process gets just the rest: both waits share one bound.
        EXPECT_EQ(system.elapsed(), kStopCommandWait);
        expectAllClosed(system);
    }
}

// The hint is the service's own estimate, so a tenth of it keeps the number of looks low, while
// the two limits catch hints that are tiny or huge.
TEST(StopServiceTest, PollsATenthOfTheWaitHintApartWithinLimits) {
    struct Case {
        std::uint32_t waitHintMs;
        milliseconds pause;
    };
    // 5000 ms gives 500 ms. A tenth of 500 is 50 ms, which is raised to the shortest poll, as is
    // 0; a tenth of 60000 is 6000 ms, which is cut to the longest.
    const std::vector<Case> cases = {
        {0, kShortestStatusPoll},
        {500, kShortestStatusPoll},
        {5000, 500ms},
        {60000, kLongestStatusPoll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitHintMs);
        // With no running phase, the looks after the request report stop pending, and with it the
        // hint, until 3 s have passed.
        FakeServiceSystem system = runningService({0ms, 3s, c.waitHintMs});
        ASSERT_FALSE(stopService(system).failed());
        ASSERT_FALSE(system.pauses.empty());
        for (const milliseconds pause : system.pauses) EXPECT_EQ(pause, c.pause);
        // Stopped is seen at the first look after it is true.
        EXPECT_GE(system.elapsed(), 3s);
        // Stopping may be noticed late by less than one pause, as the state changes between two
        // looks.
        EXPECT_LT(system.elapsed(), 3s + c.pause);
    }
}

// The status shows no process, so none is opened. The request is still made, and the system's
// refusal becomes the error, with a prefix on its text and its code kept for the caller.
TEST(StopServiceTest, AServiceThatIsNotRunningFailsAtOnce) {
    FakeServiceSystem system;
    system.serviceInstalled = true;
    const Error error = stopService(system);
    EXPECT_EQ(error.message(), "could not stop service: The service has not been started.");
    EXPECT_EQ(error.systemCode(), kErrorServiceNotActive);
    EXPECT_EQ(system.elapsed(), 0ms);
    EXPECT_EQ(system.calls, (Calls{"openManager", "openService brimlox_tun_service", "queryStatus", "stopService",
                                   "closeServiceHandle 2", "closeServiceHandle 1"}));
    expectAllClosed(system);
}

TEST(StartServiceTest, ReturnsOnceTheServiceRuns) {
    FakeServiceSystem system;
    system.serviceInstalled = true;
    // Sets the pending time alone; after 2 s the fake reports running.
    system.onStart = {2s};
    ASSERT_FALSE(startService(system).failed());
    EXPECT_GE(system.elapsed(), 2s);
    EXPECT_LT(system.elapsed(), 2s + kLongestStatusPoll);
    expectAllClosed(system);
}

// A start request that was accepted proves nothing yet: the service can still stop or hang, and
// the command has to report either.
TEST(StartServiceTest, FailsWhenTheServiceStopsInsteadOrDoesNotRunWithinItsBound) {
    struct Case {
        const char* name;
        StartBehaviour onStart;
        std::string error;
    };
    // The first exit code chooses the wording. Zero adds nothing, kServiceSpecificError shows the
    // second code, here 3, and any other value such as 1053 is shown itself.
    const std::vector<Case> cases = {
        {"stopped", {1s, true}, "the service stopped while starting"},
        {"stopped with a service-specific code",
         {1s, true, kServiceSpecificError, 3},
         "the service stopped while starting (service-specific exit code 3)"},
        {"stopped with a system code", {0ms, true, 1053}, "the service stopped while starting (exit code 1053)"},
        {"still starting", {kNever}, "still start pending after " + secondsText(kStartCommandWait)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system;
        system.serviceInstalled = true;
        system.onStart = c.onStart;
        EXPECT_EQ(startService(system).message(), c.error);
        // An upper limit and not an equality, because the cases in which the service stops return
        // long before the bound.
        EXPECT_LE(system.elapsed(), kStartCommandWait);
        expectAllClosed(system);
    }
}

TEST(StartStopServiceTest, RequestsAndErrorTexts) {
    struct Case {
        const char* name;
        // Start and stop have the same signature, so one table drives both through this pointer.
        Error (*command)(ServiceSystem&);
        std::set<std::string> refused;
        bool installed;
        bool running;
        std::string error;
        // The complete list, polls included. That works because the default behaviours take no
        // time: the first look after the request already shows the final state, so no pause
        // occurs.
        Calls calls;
    };
    const Calls startCalls = {"openManager",          "openService brimlox_tun_service",
                              "startService",         "queryStatus",
                              "closeServiceHandle 2", "closeServiceHandle 1"};
    // The first status query gives the process id, the second one follows the request and finds
    // the service stopped.
    const Calls stopCalls = {"openManager",          "openService brimlox_tun_service",
                             "queryStatus",          "openProcess 77",
                             "stopService",          "queryStatus",
                             "waitForProcessEnd",    "closeProcess 20",
                             "closeServiceHandle 2", "closeServiceHandle 1"};
    // No close of handle 2, since the service never opened; the manager still has to be closed.
    const Calls notOpened = {"openManager", "openService brimlox_tun_service", "closeServiceHandle 1"};
    // Two cases show the clean-up and the order: a refused stop still closes the process handle it
    // opened beforehand, and a status that cannot be read ends the command before any stop is
    // asked.
    const std::vector<Case> cases = {
        {"start", &startService, {}, true, false, "", startCalls},
        {"stop", &stopService, {}, true, true, "", stopCalls},
        {"start without the manager",
         &startService,
         {"openManager"},
         true,
         false,
         "openManager refused",
         {"openManager"}},
        {"stop without the manager", &stopService, {"openManager"}, true, true, "openManager refused", {"openManager"}},
        {"start not installed",
         &startService,
         {},
         false,
         false,
         "could not access service: The specified service does not exist.",
         notOpened},
        {"stop not installed",
         &stopService,
         {},
         false,
         false,
         "could not access service: The specified service does not exist.",
         notOpened},
        {"start refused",
         &startService,
         {"startService"},
         true,
         false,
         "could not start service: startService refused",
         {"openManager", "openService brimlox_tun_service", "startService", "closeServiceHandle 2",
          "closeServiceHandle 1"}},
        {"stop refused",
         &stopService,
         {"stopService"},
         true,
         true,
         "could not stop service: stopService refused",
         {"openManager", "openService brimlox_tun_service", "queryStatus", "openProcess 77", "stopService",
          "closeProcess 20", "closeServiceHandle 2", "closeServiceHandle 1"}},
        {"stop when the status cannot be read",
         &stopService,
         {"queryStatus"},
         true,
         true,
         "could not query service status: queryStatus refused",
         {"openManager", "openService brimlox_tun_service", "queryStatus", "closeServiceHandle 2",
          "closeServiceHandle 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system;
        system.serviceInstalled = c.installed;
        system.running = c.running;
        system.refuse = c.refused;
        const Error error = c.command(system);
        EXPECT_EQ(error.message(), c.error);
        // An empty text in the table stands for success, so this also catches an error that failed
        // without a message.
        EXPECT_EQ(error.failed(), !c.error.empty());
        EXPECT_EQ(system.calls, c.calls);
        expectAllClosed(system);
    }
}

}  // namespace
}  // namespace brimlox
