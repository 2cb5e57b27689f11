/*
 * Runs the install, uninstall, start and stop commands against an in-memory system and compares
 * the complete list of calls they make with an expected list. A test sets the starting state and
 * the calls to refuse, runs one command, then checks the returned error, the recorded calls and
 * the state left behind. Because whole lists are compared, an added, missing or reordered step
 * fails a test, including a handle closed in a different order. Handles are tracked while open, so
 * leaks, double closes and use after closing are reported even where the call list alone would not
 * make them obvious.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "install/service_commands.h"

namespace brimlox {
namespace {

// A service manager and registry in memory. Every call is written to `calls`
// in a short form, so tests can check the order of steps and of closes; any
// call can be made to fail by naming it in `refuse`.
class FakeServiceSystem final : public ServiceSystem {
public:
    // Fixed, distinct numbers make the log readable: "closeServiceHandle 3" closes a newly created
    // service, "closeServiceHandle 2" one that was found, and 1 is the manager. New handle values
    // must not collide with these, as service and registry handles share one set.
    static constexpr Handle kManager = 1;
    static constexpr Handle kExistingService = 2;
    static constexpr Handle kNewService = 3;
    static constexpr Handle kApplicationKey = 10;
    static constexpr Handle kSourceKey = 11;

    std::vector<std::string> calls;
    // Entries are method names without arguments: openService is logged with the service name but
    // refused as plain "openService". Setting values is the exception, where the value name
    // belongs to the entry, as in "setValue EventMessageFile".
    std::set<std::string> refuse;
    // The blank in this default path means that tests which do not set their own path also go
    // through quoting.
    std::u16string path = u"C:\\Program Files\\Brimlox\\brimlox-tun-service.exe";
    bool serviceInstalled = false;
    bool sourceKeyExists = false;
    std::map<std::string, std::string> sourceValues;
    Registration registration;
    std::string description;
    std::string restartActions;
    std::vector<std::string> printed;
    // Handles handed out and not yet closed. It must be empty when a command returns.
    std::set<Handle> open;

    Result<std::u16string> ownExecutablePath() override {
        // As in the other methods, the call is logged before the refusal check, so a refused step
        // still appears in the expected lists.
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
        // A missing service and a refused open give the same error, so a command cannot tell them
        // apart through this fake.
        if (refused("openService") || !serviceInstalled) return failure("openService");
        return opened(kExistingService);
    }
    Result<Handle> createService(Handle manager, const Registration& r) override {
        calls.push_back("createService");
        expectOpen(manager);
        if (refused("createService")) return failure("createService");
        registration = r;
        // Set at once, so a command that fails later has to delete the service again for a test to
        // find it uninstalled.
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
        // Flattens the settings into one text for a single comparison. A reset of 86400 and delays
        // of 5000 and 10000 give "reset 86400: restart after 5000 restart after 10000". Only the
        // delay of each action is recorded.
        restartActions = "reset " + std::to_string(reset) + ":";
        for (std::size_t i = 0; i < count; ++i)
            restartActions += " restart after " + std::to_string(actions[i].delayMs);
        return {};
    }
    Error startService(Handle service) override {
        calls.push_back("startService");
        expectOpen(service);
        return refused("startService") ? failure("startService") : Error{};
    }
    Error stopService(Handle service) override {
        calls.push_back("stopService");
        expectOpen(service);
        return refused("stopService") ? failure("stopService") : Error{};
    }
    Error deleteService(Handle service) override {
        calls.push_back("deleteService");
        expectOpen(service);
        if (refused("deleteService")) return failure("deleteService");
        // Deleting does not close the handle: it stays in open until closeServiceHandle is called.
        serviceInstalled = false;
        return {};
    }
    void closeServiceHandle(Handle handle) override {
        calls.push_back("closeServiceHandle " + std::to_string(handle));
        closed(handle);
    }
    Result<Handle> openApplicationLogKey(KeyAccess access) override {
        // The requested access is part of the log entry, so asking for a different right than
        // expected fails the comparison.
        calls.push_back(access == KeyAccess::createSubKey ? "openApplicationLogKey createSubKey"
                                                          : "openApplicationLogKey setValue");
        if (refused("openApplicationLogKey")) return failure("openApplicationLogKey");
        return opened(kApplicationKey);
    }
    Result<CreatedKey> createSubKey(Handle parent, std::string_view name) override {
        calls.push_back("createSubKey " + std::string(name));
        expectOpen(parent);
        if (refused("createSubKey")) return failure("createSubKey");
        // Must be read before the flag is set below, otherwise every key would be reported as
        // already existing and installation would write no values.
        const bool existed = sourceKeyExists;
        sourceKeyExists = true;
        return CreatedKey{opened(kSourceKey), existed};
    }
    Error setDwordValue(Handle key, std::string_view name, std::uint32_t value) override {
        return setValue(key, name, "dword " + std::to_string(value));
    }
    Error setExpandStringValue(Handle key, std::string_view name, std::string_view value) override {
        return setValue(key, name, "expand " + std::string(value));
    }
    // Returns nothing and does not consult refuse, so a command cannot notice whether the key was
    // there.
    void deleteSubKey(Handle parent, std::string_view name) override {
        calls.push_back("deleteSubKey " + std::string(name));
        expectOpen(parent);
        sourceKeyExists = false;
        sourceValues.clear();
    }
    void closeKey(Handle key) override {
        calls.push_back("closeKey " + std::to_string(key));
        closed(key);
    }
    void pause(std::chrono::milliseconds duration) override {
        // Only the duration is logged and no time passes, which keeps the uninstall tests fast
        // while still checking where the pause falls.
        calls.push_back("pause " + std::to_string(duration.count()));
    }
    // Output is kept apart from calls, so a warning does not alter the expected order of steps.
    void printLine(std::string_view line) override { printed.emplace_back(line); }

    static std::string refusal(const std::string& call) { return call + " refused"; }

private:
    bool refused(const std::string& call) const { return refuse.count(call) != 0; }
    // Every refusal carries system code 5, which lets tests check that the code survives when a
    // command adds its own text to the message.
    static Error failure(const std::string& call) { return Error::failure(refusal(call), 5); }
    Handle opened(Handle handle) {
        // insert reports false if the handle is already in the set. As each kind of handle has one
        // fixed number, opening the same kind again without closing it first is caught here.
        EXPECT_TRUE(open.insert(handle).second) << "handle " << handle << " opened twice";
        return handle;
    }
    void closed(Handle handle) { EXPECT_EQ(open.erase(handle), 1u) << "handle " << handle << " was not open"; }
    // Catches a handle that is used after it was closed or before it was opened.
    void expectOpen(Handle handle) const { EXPECT_EQ(open.count(handle), 1u) << "handle " << handle << " used"; }
    // Shared by both value setters. The type is already part of data, for example "dword 7", so a
    // value written with the wrong type differs in sourceValues. A refused value is not stored.
    Error setValue(Handle key, std::string_view name, const std::string& data) {
        calls.push_back("setValue " + std::string(name));
        expectOpen(key);
        if (refused("setValue " + std::string(name))) return failure("setValue " + std::string(name));
        sourceValues[std::string(name)] = data;
        return {};
    }
};

using Calls = std::vector<std::string>;

// The steps for a source key that did not exist before. The source key is closed ahead of its
// parent.
const Calls kRegisterSource = {
    "openApplicationLogKey createSubKey",
    "createSubKey brimlox_tun_service",
    "setValue CustomSource",
    "setValue EventMessageFile",
    "setValue TypesSupported",
    "closeKey 11",
    "closeKey 10",
};

const std::map<std::string, std::string> kSourceValues = {
    {"CustomSource", "dword 1"},
    {"EventMessageFile", R"(expand %SystemRoot%\System32\EventCreate.exe)"},
    {"TypesSupported", "dword 7"},
};

// The first list is taken by value and extended, so shared constants such as kRegisterSource stay
// unchanged and calls can be nested.
Calls concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every command must leave nothing open, whatever way it took out.
void expectAllClosed(const FakeServiceSystem& system) { EXPECT_TRUE(system.open.empty()); }

TEST(InstallServiceTest, RegistersTheServiceAndItsEventSource) {
    FakeServiceSystem system;
    EXPECT_FALSE(installService(system).failed());

    // The service and manager handles stay open while the event source is registered, and are then
    // closed in the reverse order of opening.
    EXPECT_EQ(system.calls, concat({"ownExecutablePath", "openManager", "openService brimlox_tun_service",
                                    "createService", "setDescription", "setRestartActions"},
                                   concat(kRegisterSource, {"closeServiceHandle 3", "closeServiceHandle 1"})));
    EXPECT_EQ(system.registration.name, "brimlox_tun_service");
    EXPECT_EQ(system.registration.displayName, "Brimlox TUN Service");
    EXPECT_EQ(system.registration.account, "LocalSystem");
    EXPECT_EQ(system.description, "Enables TUN mode for Brimlox Vizor by running Clash core with system privileges");
    EXPECT_EQ(system.restartActions, "reset 86400: restart after 5000 restart after 10000 restart after 30000");
    EXPECT_EQ(system.sourceValues, kSourceValues);
    // Success is silent: installation prints only when there is something to warn about.
    EXPECT_TRUE(system.printed.empty());
    expectAllClosed(system);
}

TEST(InstallServiceTest, RegistersThePathQuotedAsOneArgument) {
    struct Case {
        std::u16string path;
        std::string commandLine;
    };
    // The three cases are a blank, which needs quotes, a path that needs none, and a path with a
    // tab but no blank, which is quoted as well. The last one also checks the conversion to UTF-8,
    // where U+00EE becomes the bytes C3 AE. In its literal, the first t follows an escaped
    // backslash and is a letter, while the second is part of the tab escape.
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

TEST(InstallServiceTest, FailuresBeforeTheServiceExistsReturnTheSystemErrorAndRegisterNothing) {
    struct Case {
        std::string refused;
        Calls calls;
    };
    // Each case names the step that fails and the full list of calls up to the return. A step that
    // fails must be the last one apart from undoing and closing.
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
        // These errors are passed on without added text, unlike those of the start and stop
        // commands.
        EXPECT_EQ(error.message(), FakeServiceSystem::refusal(c.refused));
        EXPECT_EQ(error.systemCode(), 5u);
        EXPECT_EQ(system.calls, c.calls);
        // In the setDescription case the service did exist for a moment, so this holds only
        // because of the deleteService call.
        EXPECT_FALSE(system.serviceInstalled);
        EXPECT_FALSE(system.sourceKeyExists);
        expectAllClosed(system);
    }
}

TEST(InstallServiceTest, AnExistingServiceIsLeftAlone) {
    FakeServiceSystem system;
    system.serviceInstalled = true;
    // A successful openService is what tells installation that the service exists. The handle
    // obtained that way must be closed too, although it is not used for anything else.
    const Error error = installService(system);
    EXPECT_EQ(error.message(), "service brimlox_tun_service already exists");
    EXPECT_EQ(system.calls, (Calls{"ownExecutablePath", "openManager", "openService brimlox_tun_service",
                                   "closeServiceHandle 2", "closeServiceHandle 1"}));
    expectAllClosed(system);
}

TEST(InstallServiceTest, RefusedRecoveryActionsWarnAndInstallationGoesOn) {
    FakeServiceSystem system;
    system.refuse = {"setRestartActions"};
    EXPECT_FALSE(installService(system).failed());
    // The warning contains the message of the refused call, and the command still reports success.
    EXPECT_EQ(system.printed,
              (std::vector<std::string>{"Warning: Failed to set recovery options: setRestartActions refused"}));
    EXPECT_TRUE(system.serviceInstalled);
    EXPECT_EQ(system.sourceValues, kSourceValues);
    expectAllClosed(system);
}

TEST(InstallServiceTest, EventSourceFailuresAreIgnoredAndAnExistingSourceIsUntouched) {
    struct Case {
        const char* name;
        std::set<std::string> refused;
        bool sourceKeyExists;
        Calls sourceCalls;
        std::map<std::string, std::string> values;
    };
    // A source failure ends only the source part. With the second value refused, the first stays
    // written, the third is not attempted and the key is not removed. For an existing key, both
    // keys are closed without any setValue call.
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
        system.refuse = c.refused;
        system.sourceKeyExists = c.sourceKeyExists;
        // Starts with a single value that differs from what installation would write, so both
        // overwriting it and adding to it would show in the comparison.
        if (c.sourceKeyExists) system.sourceValues = {{"EventMessageFile", "expand kept"}};
        EXPECT_FALSE(installService(system).failed());
        // The steps before and after the source part are the same in every case, which shows that
        // its outcome does not affect the service registration.
        EXPECT_EQ(system.calls, concat(concat({"ownExecutablePath", "openManager", "openService brimlox_tun_service",
                                               "createService", "setDescription", "setRestartActions"},
                                              c.sourceCalls),
                                       {"closeServiceHandle 3", "closeServiceHandle 1"}));
        EXPECT_EQ(system.sourceValues, c.values);
        EXPECT_TRUE(system.printed.empty());
        expectAllClosed(system);
    }
}

TEST(UninstallServiceTest, StopsPausesDeletesAndRemovesTheSource) {
    // A stopped service refuses the stop request; that changes nothing.
    for (const bool stopRefused : {false, true}) {
        SCOPED_TRACE(stopRefused ? "stopped service" : "running service");
        // Both variants expect the same calls, since uninstallation does not check for the source
        // key before deleting it.
        for (const bool sourcePresent : {true, false}) {
            SCOPED_TRACE(sourcePresent ? "source present" : "source missing");
            FakeServiceSystem system;
            system.serviceInstalled = true;
            system.sourceKeyExists = sourcePresent;
            if (stopRefused) system.refuse = {"stopService"};
            EXPECT_FALSE(uninstallService(system).failed());
            // The pause comes between the stop request and the deletion and is taken even when the
            // stop was refused. The source is removed only after the service has been deleted.
            EXPECT_EQ(system.calls,
                      (Calls{"openManager", "openService brimlox_tun_service", "stopService", "pause 2000",
                             "deleteService", "openApplicationLogKey setValue", "deleteSubKey brimlox_tun_service",
                             "closeKey 10", "closeServiceHandle 2", "closeServiceHandle 1"}));
            EXPECT_FALSE(system.serviceInstalled);
            EXPECT_FALSE(system.sourceKeyExists);
            expectAllClosed(system);
        }
    }
}

TEST(UninstallServiceTest, Failures) {
    struct Case {
        const char* name;
        std::set<std::string> refused;
        bool installed;
        std::string error;
        Calls calls;
    };
    // An empty error text stands for success. That applies to the last case, where the application
    // key cannot be opened: the service is gone by then and the failure is not reported. A refused
    // deletion, in contrast, ends the command before the registry is touched.
    const std::vector<Case> cases = {
        {"manager refused", {"openManager"}, true, "openManager refused", {"openManager"}},
        // No pause, and the event source is left alone.
        {"not installed",
         {},
         false,
         "service brimlox_tun_service is not installed",
         {"openManager", "openService brimlox_tun_service", "closeServiceHandle 1"}},
        {"open refused for another cause",
         {"openService"},
         true,
         "service brimlox_tun_service is not installed",
         {"openManager", "openService brimlox_tun_service", "closeServiceHandle 1"}},
        {"deletion refused",
         {"deleteService"},
         true,
         "deleteService refused",
         {"openManager", "openService brimlox_tun_service", "stopService", "pause 2000", "deleteService",
          "closeServiceHandle 2", "closeServiceHandle 1"}},
        {"source key not removable",
         {"openApplicationLogKey"},
         true,
         "",
         {"openManager", "openService brimlox_tun_service", "stopService", "pause 2000", "deleteService",
          "openApplicationLogKey setValue", "closeServiceHandle 2", "closeServiceHandle 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system;
        system.serviceInstalled = c.installed;
        system.sourceKeyExists = true;
        system.refuse = c.refused;
        const Error error = uninstallService(system);
        EXPECT_EQ(error.failed(), !c.error.empty());
        EXPECT_EQ(error.message(), c.error);
        EXPECT_EQ(system.calls, c.calls);
        expectAllClosed(system);
    }
}

TEST(StartStopServiceTest, RequestsAndErrorTexts) {
    struct Case {
        const char* name;
        // A pointer to the command lets one table cover both directions, so start and stop are
        // held to the same rules for errors and closing.
        Error (*command)(ServiceSystem&);
        std::set<std::string> refused;
        bool installed;
        std::string error;
        Calls calls;
    };
    // Used for success and for a refused start alike, because the handles are closed in the same
    // way on both paths.
    const Calls startCalls = {"openManager", "openService brimlox_tun_service", "startService", "closeServiceHandle 2",
                              "closeServiceHandle 1"};
    const Calls stopCalls = {"openManager", "openService brimlox_tun_service", "stopService", "closeServiceHandle 2",
                             "closeServiceHandle 1"};
    // Without a service handle only the manager is closed. There is no "closeServiceHandle 2", as
    // the fake handed out no such handle.
    const Calls notOpened = {"openManager", "openService brimlox_tun_service", "closeServiceHandle 1"};
    const std::vector<Case> cases = {
        {"start", &startService, {}, true, "", startCalls},
        {"stop", &stopService, {}, true, "", stopCalls},
        {"start without the manager", &startService, {"openManager"}, true, "openManager refused", {"openManager"}},
        {"stop without the manager", &stopService, {"openManager"}, true, "openManager refused", {"openManager"}},
        {"start not installed", &startService, {}, false, "could not access service: openService refused", notOpened},
        {"stop not installed", &stopService, {}, false, "could not access service: openService refused", notOpened},
        {"start refused",
         &startService,
         {"startService"},
         true,
         "could not start service: startService refused",
         startCalls},
        {"stop refused", &stopService, {"stopService"}, true, "could not stop service: stopService refused", stopCalls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceSystem system;
        system.serviceInstalled = c.installed;
        system.refuse = c.refused;
        const Error error = c.command(system);
        EXPECT_EQ(error.failed(), !c.error.empty());
        EXPECT_EQ(error.message(), c.error);
        // The prefix added to the text, such as "could not start service: ", must not lose the
        // system code: it is 5 after a refusal and 0 after success.
        EXPECT_EQ(error.systemCode(), error.failed() ? 5u : 0u);
        EXPECT_EQ(system.calls, c.calls);
        expectAllClosed(system);
    }
}

}  // namespace
}  // namespace brimlox
