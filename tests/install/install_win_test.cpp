// Installation, removal, start and stop against the real service manager and
// registry. Each test leaves no service and no event source behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "core/command_line.h"
#include "install/service_commands.h"
#include "install/service_commands.h"
#include "support/service_test_support_win.h"
#include "support/win_test_files.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::RegisteringSystem;
using testsupport::ServiceRemover;

// Read, seeded and deleted under HKEY_LOCAL_MACHINE, so these tests need the right to change the
// machine's registry as well as its services.
constexpr const wchar_t* kSourceKeyPath =
    LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application\brimlox_tun_service)";

// Holds copies of what the service manager reports. The query hands out pointers into its own
// buffer, so the texts are converted before that buffer goes out of scope.
struct Registration {
    DWORD serviceType = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::string commandLine;
    std::string account;
    std::string displayName;
    std::string description;
};

// Reads the configuration back through the system's own interface, so the tests compare what was
// really stored and not what was passed in. Failures use EXPECT because the fatal ASSERT macros
// cannot be used in a function that returns a value.
Registration readRegistration() {
    Registration r;
    UniqueServiceHandle service = testsupport::openServiceForTest(SERVICE_QUERY_CONFIG);
    EXPECT_TRUE(service.valid()) << lastSystemError().message();
    // With no service to ask, the defaults go back and the caller's comparisons fail too, instead
    // of a query on an invalid handle.
    if (!service) return r;
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    // The call before this one, given no buffer, serves only to report the size. The structure and
    // the strings it points to share this one block, so it must outlive the conversions below.
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    EXPECT_TRUE(::QueryServiceConfigW(service.get(), config, needed, &needed)) << lastSystemError().message();
    r.serviceType = config->dwServiceType;
    r.startType = config->dwStartType;
    r.errorControl = config->dwErrorControl;
    // A null pointer is read as empty text, so an absent name or account shows up as a failed
    // comparison and not as a crash.
    r.commandLine = fromWide(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    r.account = fromWide(config->lpServiceStartName ? config->lpServiceStartName : L"");
    r.displayName = fromWide(config->lpDisplayName ? config->lpDisplayName : L"");

    needed = 0;
    ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    // The added structure size keeps the buffer large enough for the cast even if the size query
    // left `needed` at zero. The pointer inside is looked at only after the second query
    // succeeded; without a description the field stays empty.
    std::vector<BYTE> descriptionBuffer(needed + sizeof(SERVICE_DESCRIPTIONW));
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(descriptionBuffer.data());
    if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, descriptionBuffer.data(),
                               static_cast<DWORD>(descriptionBuffer.size()), &needed) &&
        description->lpDescription)
        r.description = fromWide(description->lpDescription);
    return r;
}

bool sourceKeyExists() {
    UniqueKey key;
    // Any failure to open counts as absent, a refused access as much as a missing key.
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKeyPath, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// A value of the source key as "type:data", or "" when absent.
std::string sourceValue(const wchar_t* name) {
    UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return "";
    DWORD type = 0;
    DWORD size = 0;
    // Asks for type and size alone. An absent value ends here, which lets a test prove that a
    // value was never written.
    if (::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
    std::vector<BYTE> data(size);
    ::RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size);
    // The type is part of the text, so a number stored as a string cannot pass for the number: 7
    // reads as "dword:7".
    if (type == REG_DWORD) return "dword:" + std::to_string(*reinterpret_cast<DWORD*>(data.data()));
    if (type == REG_EXPAND_SZ || type == REG_SZ) {
        // The stored text must carry its terminating zero.
        const std::size_t units = size / sizeof(wchar_t);
        // The registry counts bytes, terminating zero included. L"kept.dll" stored whole is 18
        // bytes, so 9 units; the last is zero and dropped, giving "expand:kept.dll". Without that
        // zero all units are kept and the suffix makes a comparison fail.
        const wchar_t* text = reinterpret_cast<const wchar_t*>(data.data());
        const bool terminated = units > 0 && text[units - 1] == L'\0';
        return std::string(type == REG_EXPAND_SZ ? "expand:" : "sz:") +
               fromWide(std::wstring(text, terminated ? units - 1 : units)) + (terminated ? "" : " (unterminated)");
    }
    // A type that was not expected is named by its number, so the failed comparison shows what was
    // stored instead.
    return "type " + std::to_string(type);
}

// The result is ignored because the key is often absent already. RegDeleteKeyW does not remove a
// key that has sub keys.
void deleteSourceKey() { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKeyPath); }

// Every test starts and ends with neither service nor event source.
class InstallTest : public ::testing::Test {
protected:
    // Clears what an aborted earlier run may have left; a leftover key would keep its values and
    // spoil the checks on a fresh installation.
    InstallTest() { deleteSourceKey(); }
    ~InstallTest() override { deleteSourceKey(); }
    // A member is built before the constructor's body and destroyed after the destructor's, so the
    // key is deleted first and this object goes last. The bodies deal with the key alone; the
    // service is left to this member.
    ServiceRemover remover_;
};

TEST_F(InstallTest, InstallRegistersThisExecutableWithItsSettingsAndEventSource) {
    const Error installed = installService(testsupport::realServices());
    ASSERT_FALSE(installed.failed()) << installed.message();

    const Registration r = readRegistration();
    // The expected text goes through the same quoting function, so the test holds whether or not
    // the build folder has a blank in its path.
    EXPECT_EQ(r.commandLine, quoteArgument(fromWide(testsupport::ownPath())));
    EXPECT_EQ(r.serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(r.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(r.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
    EXPECT_EQ(r.account, "LocalSystem");
    EXPECT_EQ(r.displayName, "Brimlox TUN Service");
    EXPECT_EQ(r.description, std::string(kServiceDescription));
    // Start type automatic concerns the next system start: installing by itself must not run the
    // service.
    EXPECT_EQ(testsupport::serviceState(), static_cast<DWORD>(SERVICE_STOPPED));

    EXPECT_EQ(sourceValue(L"CustomSource"), "dword:1");
    EXPECT_EQ(sourceValue(L"EventMessageFile"), R"(expand:%SystemRoot%\System32\EventCreate.exe)");
    EXPECT_EQ(sourceValue(L"TypesSupported"), "dword:7");
}

TEST_F(InstallTest, InstallFromAFolderWithABlankQuotesThePathAndTheServiceStartsFromThere) {
    // An existing folder is no error for create_directories, and the copy below passes FALSE to
    // overwrite, so a repeated run works with what the last one left.
    const std::filesystem::path folder = std::filesystem::path(testsupport::ownDirectory()) / L"folder with blank";
    std::filesystem::create_directories(folder);
    const std::filesystem::path host = folder / L"brimlox-tun-service.exe";
    const std::wstring original = toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_SERVICE_EXE));
    ASSERT_TRUE(::CopyFileW(original.c_str(), host.c_str(), FALSE)) << lastSystemError().message();

    RegisteringSystem system(host.wstring());
    const Error installed = installService(system);
    ASSERT_FALSE(installed.failed()) << installed.message();
    const std::string path = fromWide(host.wstring());
    // Quotes are written out here instead of calling quoteArgument, so a mistake in that function
    // would be noticed.
    EXPECT_EQ(readRegistration().commandLine, "\"" + path + "\"");

    // The service manager finds the executable behind the quoted path.
    const Error started = startService(testsupport::realServices());
    ASSERT_FALSE(started.failed()) << started.message();
    EXPECT_TRUE(testsupport::waitForState(SERVICE_RUNNING, 20s));
}

TEST_F(InstallTest, InstallingTwiceLeavesTheFirstRegistrationAlone) {
    // The service is never started here, so no file is needed at either path. Neither path has a
    // blank, so the command line is read back without quotes.
    RegisteringSystem first(LR"(C:\first\service.exe)");
    ASSERT_FALSE(installService(first).failed());
    RegisteringSystem second(LR"(C:\second\service.exe)");
    EXPECT_EQ(installService(second).message(), "service brimlox_tun_service already exists");
    EXPECT_EQ(readRegistration().commandLine, R"(C:\first\service.exe)");
    EXPECT_EQ(sourceValue(L"TypesSupported"), "dword:7");
}

TEST_F(InstallTest, AnEventSourceLeftOverKeepsItsValues) {
    {
        // The inner block closes the key before installation opens it. `sizeof kept` counts the
        // terminating zero, as the registry expects.
        UniqueKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        const wchar_t kept[] = L"kept.dll";
        ASSERT_EQ(::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                   reinterpret_cast<const BYTE*>(kept), sizeof kept),
                  ERROR_SUCCESS);
    }
    ASSERT_FALSE(installService(testsupport::realServices()).failed());
    EXPECT_EQ(sourceValue(L"EventMessageFile"), "expand:kept.dll");
    // The two absent values show that an existing key gets nothing added, not merely nothing
    // overwritten.
    EXPECT_EQ(sourceValue(L"CustomSource"), "");
    EXPECT_EQ(sourceValue(L"TypesSupported"), "");
}

TEST_F(InstallTest, UninstallRemovesServiceAndSourceAndASecondUninstallIsRefusedAtOnce) {
    ASSERT_FALSE(installService(testsupport::realServices()).failed());
    ASSERT_TRUE(sourceKeyExists());

    // The service is stopped: its refused stop request changes nothing.
    const Error removed = uninstallService(testsupport::realServices());
    EXPECT_FALSE(removed.failed()) << removed.message();
    // Zero is none of the service states, which begin at SERVICE_STOPPED with 1; here it stands
    // for a service that is gone.
    EXPECT_EQ(testsupport::serviceState(), 0u);
    EXPECT_FALSE(sourceKeyExists());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(uninstallService(testsupport::realServices()).message(), "service brimlox_tun_service is not installed");
    // Not a speed figure: only that the 2-second pause was not taken.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

TEST_F(InstallTest, UninstallSucceedsWhenTheEventSourceIsAlreadyGone) {
    ASSERT_FALSE(installService(testsupport::realServices()).failed());
    // Takes the key away behind the command's back: the removal must treat an absent source as
    // done, not as a failure.
    deleteSourceKey();
    EXPECT_FALSE(uninstallService(testsupport::realServices()).failed());
    EXPECT_EQ(testsupport::serviceState(), 0u);
}

TEST_F(InstallTest, StartAndStopOfAServiceThatIsNotInstalled) {
    // Fetched from the system instead of written out, because its wording follows the system's
    // language.
    const std::string missing = systemMessage(ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(startService(testsupport::realServices()).message(), "could not access service: " + missing);
    EXPECT_EQ(stopService(testsupport::realServices()).message(), "could not access service: " + missing);
}

TEST_F(InstallTest, RecoveryActionsAreRegistered) {
    if (testsupport::runningUnderWine()) GTEST_SKIP() << "Wine cannot read failure actions back (QueryServiceConfig2W)";
    ASSERT_FALSE(installService(testsupport::realServices()).failed());
    UniqueServiceHandle service = testsupport::openServiceForTest(SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service.valid());
    DWORD needed = 0;
    ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    // `lpsaActions` points into this same buffer, so it has to live until the loop below is done.
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed));
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    EXPECT_EQ(actions->dwResetPeriod, 86400u);
    // Fatal on purpose: the loop below indexes three entries and would read past a shorter array.
    // The reset period is in seconds, the delays are in milliseconds.
    ASSERT_EQ(actions->cActions, 3u);
    const DWORD delays[] = {5000, 10000, 30000};
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(actions->lpsaActions[i].Delay, delays[i]);
    }
    // They apply to a service that stops itself with a failure too.
    SERVICE_FAILURE_ACTIONS_FLAG onFailedStop{};
    ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                       reinterpret_cast<BYTE*>(&onFailedStop), sizeof onFailedStop, &needed));
    EXPECT_TRUE(onFailedStop.fFailureActionsOnNonCrashFailures);
}

}  // namespace
}  // namespace brimlox
