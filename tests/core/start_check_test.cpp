// The rules of a start that are decided before anything is done, on the fake
// platform: for each request and machine, the plan a start carries out or
// the refusal the client is answered. What the manager does around them
// (what it ends, resets and logs) is tested in manager_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/environment.h"
#include "core/start_check.h"
#include "support/fake_clock.h"
#include "support/fake_core_platform.h"
#include "support/sddl.h"

namespace brimlox {
namespace {

using testsupport::FakeClock;
using testsupport::FakeCorePlatform;
using testsupport::parseSddl;

const std::string kBinary = R"(C:\core\bin\core.exe)";
const std::string kBinDir = R"(C:\core\bin)";
const std::string kConfigDir = R"(C:\core\conf)";
const std::string kConfig = R"(C:\core\conf\config.yaml)";
const std::string kRequester = "S-1-5-21-1004336348-1177238915-682003330-1001";

using Preparation = std::function<void(FakeCorePlatform&)>;

// What a refused row expects.
struct Refused {
    RefusalCode code;
    std::string text;
};

// "Failed to start Clash: <field> "<echo>" <problem>; <instead>".
Refused pathRefused(const std::string& field, const std::string& echo, const std::string& problem,
                    const std::string& instead) {
    return {RefusalCode::PathRefused,
            "Failed to start Clash: " + field + " \"" + echo + "\" " + problem + "; " + instead};
}

const std::string kBinaryInstead =
    R"(give the full path of the core's .exe file on a local drive, such as C:\Program Files\Core\core.exe)";
const std::string kFolderInstead = R"(give the configuration folder's full path, such as C:\ProgramData\Core)";
const std::string kFileInstead = R"(give the configuration file's full path, such as C:\ProgramData\Core\config.yaml)";
const std::string kRelative = "is a relative path, which names no folder of its own";

Refused binaryRefused(const std::string& echo, const std::string& problem) {
    return pathRefused("binary_path", echo, problem, kBinaryInstead);
}
Refused binaryNotFound(const std::string& echo) { return {RefusalCode::BinaryNotFound, "Binary not found: " + echo}; }
Refused configNotFound(const std::string& echo) { return {RefusalCode::ConfigNotFound, "Config not found: " + echo}; }
Refused nameRefused(const std::string& field, std::size_t units) {
    return {RefusalCode::PathRefused, "Failed to start Clash: " + field + " holds a name of " + std::to_string(units) +
                                          " characters; a file or folder name holds at most 255"};
}
Refused overLong(const std::string& field, std::size_t units) {
    return {RefusalCode::PathRefused, "Failed to start Clash: " + field + " is " + std::to_string(units) +
                                          " characters long; give a path of at most 32767 characters, the most "
                                          "Windows takes"};
}
Refused neededName(const std::string& path, const std::string& name) {
    return pathRefused("binary_path", path,
                       "is named " + name +
                           " as a process that Windows or this service needs is, and a start "
                           "ends every process of its core's name",
                       "give the core a file name of its own");
}
Refused inWindows(const std::string& path) {
    return pathRefused("binary_path", path,
                       R"(is in the Windows folder C:\Windows, whose programs a start must not end by name)",
                       R"(keep the core in a folder of its own, such as C:\Program Files\Core\core.exe)");
}
Refused modifiableBy(const std::string& path, const std::string& account) {
    return {RefusalCode::NotTrusted, "Failed to start Clash: " + path + " can be modified by " + account +
                                         "; keep the core where only administrators can change it"};
}

// A machine with the core and its configuration in place, and what a start
// asks of it.
struct Machine {
    Machine() {
        platform.addFile(kBinary);
        platform.addFile(kConfig);
    }
    Result<StartPlan, Refusal> check(const std::string& binary, const std::string& configDir, const std::string& config,
                                     const std::string& requester = kRequester) {
        return checkStart(platform, StartRequest{binary, configDir, config, requester});
    }

    FakeClock clock;
    FakeCorePlatform platform{clock};
};

// One row of a refusal table: the start's request, the machine's state, and
// what the client is answered.
struct RefusalRow {
    const char* name;
    std::string binary, configDir, config;
    Refused refused;
    bool asksNothing = false;  // refused before the system is asked anything about a path
    Preparation setUp = nullptr;
};

// Each refusal carries its code and text, repeats no more of a path than the
// echo limit, and comes before any question of who may change what (the
// trust check is the last rule), or before any question at all about a path
// that the system may not be handed or that no rule lets through as written.
void expectRefusals(const std::vector<RefusalRow>& rows, bool trustChecked = false) {
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        Machine machine;
        if (row.setUp) row.setUp(machine.platform);
        const Result<StartPlan, Refusal> checked = machine.check(row.binary, row.configDir, row.config);
        ASSERT_TRUE(checked.failed());
        EXPECT_EQ(checked.error().code(), row.refused.code);
        EXPECT_EQ(checked.error().text(), row.refused.text);
        EXPECT_LE(checked.error().text().size(), kEchoLimit + 300);
        if (row.asksNothing) {
            EXPECT_EQ(machine.platform.pathQueries(), 0);
        }
        if (!trustChecked) {
            EXPECT_TRUE(machine.platform.securityReads().empty());
        }
        EXPECT_TRUE(machine.platform.holds().empty());
    }
}

// The core is named by a full path to an .exe file on a local drive, outside
// the Windows folder and not named as a needed process: a relative or
// extensionless name would let the interpreter pick another file than the one
// checked, a system binary or a needed process's name would have the start
// end every process of that name. A path over the system's limits is refused
// before the system is asked anything about it.
TEST(StartCheckTest, TheCoreIsAFullPathToAnExeOutsideTheSystem) {
    const std::string overLimit = R"(C:\core\bin\)" + std::string(kWindowsPathLimit, 'x') + ".exe";
    // A folder followed by "\." again and again, a megabyte long.
    std::string megabyte = R"(C:\core\bin)";
    while (megabyte.size() < kRequestLineLimit - 16) megabyte += "\\.";
    megabyte += "\\core.exe";
    // Names of the most units a name holds, as many as the longest path takes.
    std::string atLimit = "C:";
    while (atLimit.size() + 1 + kWindowsNameLimit <= kWindowsPathLimit)
        atLimit += "\\" + std::string(kWindowsNameLimit, 'x');
    atLimit += "\\" + std::string(kWindowsPathLimit - atLimit.size() - 5, 'x') + ".exe";
    // One name of 1,100 units, and a path of the longest length made of such
    // names; neither reaches a system call.
    const std::string longName = R"(C:\core\bin\)" + std::string(1096, 'n') + ".exe";
    std::string longNames = "C:";
    while (longNames.size() + 1101 <= kWindowsPathLimit - 9) longNames += "\\" + std::string(1100, 'n');
    longNames += "\\" + std::string(kWindowsPathLimit - longNames.size() - 5, 'n') + ".exe";
    // 255 letters of two UTF-8 bytes each are 255 units: a name within the limit.
    std::string wideName;
    for (int i = 0; i < 255; ++i) wideName += "\xc3\xa9";
    const std::string wideNamed = R"(C:\core\bin\)" + wideName.substr(0, wideName.size() - 8) + ".exe";
    std::string longRelative;
    for (int i = 0; i < 6; ++i) longRelative += std::string(100, 'r') + "\\";
    longRelative += "core.exe";
    const std::string noExe = "does not end in .exe";
    const auto binaryRow = [](const char* name, std::string binary, Refused refused, bool asksNothing,
                              Preparation setUp = nullptr) {
        return RefusalRow{name, std::move(binary), kConfigDir, kConfig, std::move(refused), asksNothing, setUp};
    };
    expectRefusals({
        binaryRow("empty", "", binaryNotFound(""), true),
        binaryRow("relative", "core.exe", binaryRefused("core.exe", kRelative), true),
        binaryRow("relative to the parent", R"(..\bin\core.exe)", binaryRefused(R"(..\bin\core.exe)", kRelative), true),
        binaryRow(
            "drive-relative", "C:core.exe",
            binaryRefused("C:core.exe", "is relative to a drive's current folder, which names no folder of its own"),
            true),
        binaryRow("rooted without a drive", R"(\core\bin\core.exe)",
                  binaryRefused(R"(\core\bin\core.exe)", "has no drive letter"), true),
        binaryRow("extensionless", R"(C:\core\bin\core)", binaryRefused(R"(C:\core\bin\core)", noExe), true,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\core)"); }),
        binaryRow("another extension", R"(C:\core\bin\core.bat)", binaryRefused(R"(C:\core\bin\core.bat)", noExe), true,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\core.bat)"); }),
        binaryRow("a dot after the extension", R"(C:\core\bin\core.exe.)",
                  binaryRefused(R"(C:\core\bin\core.exe.)", noExe), true),
        binaryRow("a separator after the extension", R"(C:\core\bin\core.exe\)",
                  binaryRefused(R"(C:\core\bin\core.exe\)", noExe), true),
        binaryRow("a stream of a file", R"(C:\core\bin\core.exe:other.exe)",
                  binaryNotFound(R"(C:\core\bin\core.exe:other.exe)"), true),
        // A wildcard would make taskkill's image name a pattern; refused by
        // name, whatever the system would find.
        binaryRow("a wildcard", R"(C:\core\bin\*.exe)", binaryNotFound(R"(C:\core\bin\*.exe)"), true,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\*.exe)"); }),
        binaryRow("the \\\\?\\ form", R"(\\?\C:\core\bin\core.exe)",
                  binaryRefused(R"(\\?\C:\core\bin\core.exe)", R"(is a device path (\\?\ or \\.\))"), true),
        binaryRow("the \\\\.\\ form", R"(\\.\C:\core\bin\core.exe)",
                  binaryRefused(R"(\\.\C:\core\bin\core.exe)", R"(is a device path (\\?\ or \\.\))"), true),
        binaryRow("a share", R"(\\server\cores\core.exe)",
                  binaryRefused(R"(\\server\cores\core.exe)", "is on a network share"), true),
        binaryRow("a share written with slashes", "//server/cores/core.exe",
                  binaryRefused("//server/cores/core.exe", "is on a network share"), true),
        binaryRow("a network drive", R"(Z:\cores\core.exe)",
                  binaryRefused(R"(Z:\cores\core.exe)", "is on a network drive"), false,
                  [](FakeCorePlatform& p) {
                      p.addFile(R"(Z:\cores\core.exe)");
                      p.addNetworkDrive('Z');
                  }),
        binaryRow("missing", R"(C:\nowhere\core.exe)", binaryNotFound(R"(C:\nowhere\core.exe)"), false),
        binaryRow("a folder", R"(C:\core\bin\tools.exe)", binaryRefused(R"(C:\core\bin\tools.exe)", "is a folder"),
                  false, [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\tools.exe\core.exe)"); }),
        binaryRow("a device once made full", R"(C:\core\bin\nul.exe)",
                  binaryRefused(R"(C:\core\bin\nul.exe)", R"(is read by Windows as "\\.\nul", no .exe file)"), false,
                  [](FakeCorePlatform& p) { p.setFullPath(R"(C:\core\bin\nul.exe)", std::string(R"(\\.\nul)")); }),
        binaryRow("not made full", R"(C:\core\bin\core.exe)",
                  {RefusalCode::PathRefused, R"(Failed to start Clash: cannot make binary_path "C:\core\bin\core.exe" )"
                                             "a full path: The parameter is incorrect."},
                  false,
                  [](FakeCorePlatform& p) { p.setFullPath(kBinary, Error::failure("The parameter is incorrect.")); }),
        binaryRow("a system binary", R"(C:\windows\system32\whoami.exe)",
                  inWindows(R"(C:\windows\system32\whoami.exe)"), false,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\windows\system32\whoami.exe)"); }),
        binaryRow("a system binary named through another folder", R"(C:\core\..\WINDOWS\notepad.exe)",
                  inWindows(R"(C:\core\..\WINDOWS\notepad.exe)"), false,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\WINDOWS\notepad.exe)"); }),
        binaryRow("a system binary reached through a junction", R"(C:\core\bin\win\notepad.exe)",
                  inWindows(R"(C:\core\bin\win\notepad.exe)"), false,
                  [](FakeCorePlatform& p) {
                      p.addFile(R"(C:\core\bin\win\notepad.exe)");
                      p.setResolvedPath(R"(C:\core\bin\win\notepad.exe)", std::string(R"(C:\WINDOWS\notepad.exe)"));
                  }),
        binaryRow("a link to a share", R"(C:\core\bin\shared.exe)",
                  binaryRefused(R"(C:\core\bin\shared.exe)", "leads to a network share"), false,
                  [](FakeCorePlatform& p) {
                      p.addFile(R"(C:\core\bin\shared.exe)");
                      p.setResolvedPath(R"(C:\core\bin\shared.exe)", std::string(R"(\\server\cores\core.exe)"));
                  }),
        binaryRow("the interpreter's name elsewhere", R"(C:\core\bin\cmd.exe)",
                  neededName(R"(C:\core\bin\cmd.exe)", "cmd.exe"), false,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\cmd.exe)"); }),
        binaryRow("a needed name in another case", R"(C:\core\bin\LSASS.Exe)",
                  neededName(R"(C:\core\bin\LSASS.Exe)", "LSASS.Exe"), false,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\LSASS.Exe)"); }),
        binaryRow("the service's own name", R"(C:\Program Files\Brimlox\BRIMLOX-TUN-SERVICE.EXE)",
                  neededName(R"(C:\Program Files\Brimlox\BRIMLOX-TUN-SERVICE.EXE)", "BRIMLOX-TUN-SERVICE.EXE"), false,
                  [](FakeCorePlatform& p) { p.addFile(R"(C:\Program Files\Brimlox\BRIMLOX-TUN-SERVICE.EXE)"); }),
        binaryRow("over the system's limit", overLimit, overLong("binary_path", 32783), true),
        binaryRow("a megabyte", megabyte, overLong("binary_path", megabyte.size()), true),
        binaryRow("a name of 1,100 units", longName, nameRefused("binary_path", 1100), true),
        binaryRow("a path of the longest length made of 1,100-unit names", longNames, nameRefused("binary_path", 1100),
                  true),
        binaryRow("a name one unit too long", R"(C:\core\bin\)" + std::string(252, 'n') + ".exe",
                  nameRefused("binary_path", 256), true),
        binaryRow("a name over the limit in bytes, within it in units", wideNamed,
                  binaryNotFound(clippedEcho(wideNamed, kEchoLimit)), false),
        binaryRow("at the system's limit", atLimit, binaryNotFound(atLimit.substr(0, kEchoLimit) + "..."), false),
        binaryRow("a long relative path, repeated up to the echo limit", longRelative,
                  binaryRefused(longRelative.substr(0, kEchoLimit) + "...", kRelative), true),
    });
}

// The configuration folder and file are full paths on a drive too, within
// the system's limits, measured before the core's path is made full; the
// folder must exist as a folder (one made later by someone else would be used
// unchecked) and the file must exist.
TEST(StartCheckTest, TheConfigurationIsAFullPathToWhatExists) {
    const std::string overLimit = R"(C:\core\conf\)" + std::string(kWindowsPathLimit, 'c');
    // A path the client sent is repeated up to kEchoLimit bytes: "C:\" and 509 more.
    std::string longName;
    for (int i = 0; i < 6; ++i) longName += std::string(99, 'x') + (i < 5 ? "\\" : "x");
    const std::string longNameAsRepeated = R"(C:\)" + longName.substr(0, kEchoLimit - 3) + "...";
    expectRefusals({
        {"a folder name of 1,100 units", kBinary, R"(C:\core\)" + std::string(1100, 'd'), kConfig,
         nameRefused("config_dir", 1100), true},
        {"a file name of 256 units", kBinary, kConfigDir, R"(C:\core\conf\)" + std::string(251, 'c') + ".yaml",
         nameRefused("config_path", 256), true},
        {"measured before the core's path is made full, whatever the core's own problems", R"(C:\core\bin\core.exe)",
         R"(C:\core\)" + std::string(300, 'd') + R"(\conf)", R"(C:\core\)" + std::string(400, 'c'),
         nameRefused("config_dir", 300), true},
        {"a folder over the system's limit", kBinary, overLimit, kConfig, overLong("config_dir", 32780), true},
        {"a relative folder", kBinary, "conf", kConfig, pathRefused("config_dir", "conf", kRelative, kFolderInstead)},
        {"an empty folder", kBinary, "", kConfig, pathRefused("config_dir", "", "is empty", kFolderInstead)},
        {"a drive-relative folder", kBinary, "C:conf", kConfig,
         pathRefused("config_dir", "C:conf",
                     "is relative to a drive's current folder, which names no folder of its own", kFolderInstead)},
        {"a folder on a share", kBinary, R"(\\server\conf)", kConfig,
         pathRefused("config_dir", R"(\\server\conf)", "is on a network share", kFolderInstead)},
        {"a relative file", kBinary, kConfigDir, "config.yaml",
         pathRefused("config_path", "config.yaml", kRelative, kFileInstead)},
        {"a file in the device form", kBinary, kConfigDir, R"(\\?\C:\core\conf\config.yaml)",
         pathRefused("config_path", R"(\\?\C:\core\conf\config.yaml)", R"(is a device path (\\?\ or \\.\))",
                     kFileInstead)},
        {"a file for the folder", kBinary, kConfig, kConfig,
         pathRefused("config_dir", kConfig, "is a file, not a folder", kFolderInstead)},
        {"a missing folder",
         kBinary,
         R"(C:\absent)",
         R"(C:\absent\config.yaml)",
         {RefusalCode::ConfigNotFound,
          R"(Failed to start Clash: config_dir "C:\absent" does not exist; create it first, as an administrator)"}},
        {"no file", kBinary, kConfigDir, "", configNotFound("")},
        {"a missing file", kBinary, kConfigDir, R"(C:\core\conf\absent.yaml)",
         configNotFound(R"(C:\core\conf\absent.yaml)")},
        {"a missing file of a long name", kBinary, kConfigDir, R"(C:\)" + longName, configNotFound(longNameAsRepeated)},
    });
}

// A process's working directory is held in MAX_PATH characters (UTF-16
// units), with room for a closing backslash and a NUL: a configuration
// folder within the system's limits may still be too long to be one.
TEST(StartCheckTest, TheConfigurationFolderFitsAWorkingDirectoryInUtf16Units) {
    const std::string eAcute = "\xC3\xA9";
    const std::string musicalSymbol = "\xF0\x9D\x84\x9E";  // two UTF-16 units
    std::string accented = "C:\\";
    for (int i = 0; i < 255; ++i) accented += eAcute;
    std::string farTooLong = "C:";
    for (int i = 0; i < 5; ++i) farTooLong += "\\" + std::string(199, 'd');
    farTooLong += "\\" + std::string(110, 'd');
    struct Case {
        const char* name;
        std::string configDir;
        std::size_t units;  // 0: accepted
    };
    const Case cases[] = {
        {"longest the system takes", "C:\\" + std::string(255, 'd'), 0},
        {"one more", "C:\\" + std::string(100, 'd') + "\\" + std::string(155, 'd'), 259},
        {"two-byte characters count once", accented, 0},
        {"a character beyond the basic plane counts twice",
         "C:\\" + std::string(100, 'd') + "\\" + std::string(153, 'd') + musicalSymbol, 259},
        {"names of at most 255 units", "C:\\" + std::string(128, 'd') + "\\" + std::string(129, 'd'), 261},
        {"far too long", farTooLong, 1113},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.platform.addFile(c.configDir + "\\placeholder");
        const Result<StartPlan, Refusal> checked = machine.check(kBinary, c.configDir, kConfig);
        if (c.units == 0) {
            ASSERT_TRUE(checked.ok()) << checked.error().text();
            EXPECT_EQ(checked->launch.spec.workingDirectory, c.configDir);
        } else {
            ASSERT_TRUE(checked.failed());
            EXPECT_EQ(checked.error().code(), RefusalCode::PathRefused);
            EXPECT_EQ(checked.error().text(), "Failed to start Clash: the configuration folder path is " +
                                                  std::to_string(c.units) +
                                                  " characters long; the system takes at most 258");
            // Before anyone is asked who may change what.
            EXPECT_TRUE(machine.platform.securityReads().empty());
        }
    }
}

// What the core runs as LocalSystem must be changeable by trusted accounts
// only: the core, its folder, the configuration folder (its working
// directory) and wintun.dll in either, read by their paths. What does not
// exist is not read.
TEST(StartCheckTest, WhatOthersCanChangeIsRefused) {
    const std::string binaryWintun = R"(C:\core\bin\wintun.dll)";
    const std::string configWintun = R"(C:\core\conf\wintun.dll)";
    const std::string modifiable = "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)";
    const auto securityOf = [](std::string path, Result<ObjectSecurity> security) {
        return [path, security](FakeCorePlatform& p) {
            p.addFile(R"(C:\core\bin\wintun.dll)");
            p.addFile(R"(C:\core\conf\wintun.dll)");
            p.setSecurity(path, security);
        };
    };
    const auto row = [](const char* name, Refused refused, Preparation setUp) {
        return RefusalRow{name, kBinary, kConfigDir, kConfig, std::move(refused), false, std::move(setUp)};
    };
    expectRefusals(
        {
            row("the core", modifiableBy(kBinary, "NT AUTHORITY\\Authenticated Users"),
                securityOf(kBinary, parseSddl(modifiable))),
            row("the core's folder", modifiableBy(kBinDir, "NT AUTHORITY\\Authenticated Users"),
                securityOf(kBinDir, parseSddl("O:BAD:(A;OICI;FA;;;BA)(A;;0x40;;;AU)"))),
            row("wintun.dll beside the core", modifiableBy(binaryWintun, "NT AUTHORITY\\Authenticated Users"),
                securityOf(binaryWintun, parseSddl(modifiable))),
            row("the configuration folder", modifiableBy(kConfigDir, "S-1-1-0"),
                securityOf(kConfigDir, parseSddl("O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)"))),
            row("wintun.dll in the configuration folder", modifiableBy(configWintun, "S-1-5-21-1-2-3-1002"),
                securityOf(configWintun, parseSddl("O:S-1-5-21-1-2-3-1002D:(A;;FA;;;BA)"))),
            row("an unreadable descriptor",
                {RefusalCode::NotTrusted,
                 R"(Failed to start Clash: cannot read who may change C:\core\bin: Access is denied.)"},
                securityOf(kBinDir, Error::failure("Access is denied."))),
        },
        true);

    // Only what exists is read: an absent wintun.dll is guarded by its folder.
    Machine machine;
    ASSERT_TRUE(machine.check(kBinary, kConfigDir, kConfig).ok());
    EXPECT_EQ(machine.platform.securityReads(), (std::vector<std::string>{kBinary, kBinDir, kConfigDir}));
    machine.platform.addFile(binaryWintun);
    machine.platform.addFile(configWintun);
    ASSERT_TRUE(machine.check(kBinary, kConfigDir, kConfig).ok());
    EXPECT_EQ(machine.platform.securityReads(),
              (std::vector<std::string>{kBinary, kBinDir, kConfigDir, kBinary, kBinDir, binaryWintun, kConfigDir,
                                        configWintun}));
}

// The requester's own account is trusted with the files it asks to run, so
// a core under a user's own profile starts for that user and no other; an
// unknown requester is trusted with nothing.
TEST(StartCheckTest, TheRequestersOwnFilesServeOnlyTheRequester) {
    const std::string userSid = kRequester;
    struct Case {
        std::string requester;
        bool starts;
    };
    const Case cases[] = {{userSid, true}, {"S-1-5-21-1004336348-1177238915-682003330-500", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requester);
        Machine machine;
        machine.platform.setSecurity(kConfigDir,
                                     parseSddl("O:" + userSid + "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;" + userSid + ")"));
        const Result<StartPlan, Refusal> checked = machine.check(kBinary, kConfigDir, kConfig, c.requester);
        EXPECT_EQ(checked.ok(), c.starts);
        if (!c.starts) {
            EXPECT_EQ(checked.error().code(), RefusalCode::NotTrusted);
            EXPECT_EQ(checked.error().text(), modifiableBy(kConfigDir, userSid).text);
        }
    }
}

// A start that passes holds the paths as the system made them full: the
// core's file is what step 2 ends by image name (only when seen to exist),
// what the wintun.dll copy comes from and what the interpreter runs, in the
// configuration folder, with the core's and that folder's paths first on
// its PATH.
TEST(StartCheckTest, ThePlanCarriesTheCheckedPathsWhatToEndWhatToCopyAndTheLaunch) {
    const std::string reached = R"(D:\cores\core-1.2.exe)";
    struct Case {
        const char* name;
        std::string binary;
        Preparation setUp;
        std::string fullBinary, reachedBinary;
        bool seenToExist;
    };
    const Case cases[] = {
        {"a trusted core", kBinary, nullptr, kBinary, kBinary, true},
        {"named with slashes", "C:/core/bin/core.exe", nullptr, kBinary, kBinary, true},
        {"named through another folder", R"(C:\core\conf\..\bin\.\core.exe)", nullptr, kBinary, kBinary, true},
        {"a name close to a needed one", R"(C:\core\bin\cmd2.exe)",
         [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\cmd2.exe)"); }, R"(C:\core\bin\cmd2.exe)",
         R"(C:\core\bin\cmd2.exe)", true},
        {"reached through a link", kBinary,
         [&](FakeCorePlatform& p) { p.setResolvedPath(kBinary, std::string(reached)); }, kBinary, reached, true},
        {"where the links lead cannot be read", kBinary,
         [](FakeCorePlatform& p) { p.setResolvedPath(kBinary, Error::failure("Access is denied.")); }, kBinary, kBinary,
         true},
        {"of unknown presence", kBinary, [](FakeCorePlatform& p) { p.setStatus(kBinary, FileStatus::Unknown); },
         kBinary, kBinary, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.platform.setEnvironment({"Path=C:\\Windows", "SystemRoot=C:\\Windows"});
        if (c.setUp) c.setUp(machine.platform);
        const Result<StartPlan, Refusal> checked = machine.check(c.binary, kConfigDir, kConfig);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        const StartPlan& plan = *checked;
        EXPECT_EQ(plan.paths.binary, c.fullBinary);
        EXPECT_EQ(plan.paths.reachedBinary, c.reachedBinary);
        EXPECT_EQ(plan.paths.configDir, kConfigDir);
        EXPECT_EQ(plan.paths.config, kConfig);
        EXPECT_EQ(plan.leftovers.imageName, pathBaseName(c.fullBinary));
        EXPECT_EQ(plan.leftovers.binarySeenToExist, c.seenToExist);
        const std::string binDir = c.fullBinary.substr(0, c.fullBinary.rfind('\\'));
        EXPECT_EQ(plan.wintun.source, binDir + R"(\wintun.dll)");
        EXPECT_EQ(plan.wintun.destination, R"(C:\core\conf\wintun.dll)");
        EXPECT_EQ(plan.launch.spec.program, "cmd.exe");
        EXPECT_TRUE(plan.launch.commandLineBuilt);
        EXPECT_TRUE(plan.launch.cannotLaunch.ok());
        EXPECT_EQ(plan.launch.spec.commandLine, *buildCoreLaunchCommandLine(c.fullBinary, kConfigDir, kConfig));
        EXPECT_EQ(plan.launch.spec.workingDirectory, kConfigDir);
        EXPECT_EQ(findVariable(plan.launch.spec.environment, "PATH"), kConfigDir + ";" + binDir + ";C:\\Windows");
        EXPECT_EQ(findVariable(plan.launch.spec.environment, "SYSTEMROOT"), "C:\\Windows");
        // The core is checked by its full path; nothing is held or read through a hold yet.
        EXPECT_EQ(machine.platform.securityReads().at(0), c.fullBinary);
        EXPECT_TRUE(machine.platform.holds().empty());
    }
}

// cmd.exe takes at most 8,191 characters (UTF-16 units) on its command line,
// and cannot carry a double quote or a line break in an argument: the plan
// says so, and the launch is not tried. A line too long is built all the
// same (the start logs it); one that cannot be carried is not.
TEST(StartCheckTest, TheLaunchIsRefusedWhereTheInterpreterCannotTakeTheLine) {
    // Each character of the configuration file's path adds one to this length.
    const std::string configDir = R"(C:\c)";
    const std::size_t base = buildCoreLaunchCommandLine(kBinary, configDir, "")->size();
    const std::string eAcute = "\xC3\xA9";
    // A path of that many UTF-16 units, made of one character of one unit.
    const auto configOf = [&](std::size_t units, const std::string& character) {
        std::string path = configDir + "\\";
        // A separator now and then: no name holds more than 255 units.
        for (std::size_t length = path.size(); length < units; ++length)
            path += length % 200 == 0 && length + 1 < units ? "\\" : character;
        return path;
    };
    const auto tooLong = [&](const std::string& config) {
        return "the command line is " + std::to_string(base + utf8ToUtf16(config).size()) +
               " characters long; the system takes at most 8191";
    };
    const std::string quoted = R"(C:\c\a"b.yaml)";
    struct Case {
        const char* name;
        std::string config;
        bool built;
        std::string cannotLaunch;  // empty: launched
    };
    const std::string longest = configOf(8191 - base, "f");
    const std::string oneMore = configOf(8192 - base, "f");
    const std::string accented = configOf(8191 - base, eAcute);
    const std::string windowsLongest = configOf(kWindowsPathLimit, "f");
    const Case cases[] = {
        {"longest line the interpreter takes", longest, true, ""},
        {"one character more", oneMore, true, tooLong(oneMore)},
        {"characters, not bytes", accented, true, ""},
        {"as long as a Windows path can be", windowsLongest, true, tooLong(windowsLongest)},
        {"a double quote", quoted, false,
         R"(cannot pass "C:\c\a"b.yaml" through cmd.exe: it holds a double quote, a line break or a NUL character)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.platform.addFile(c.config);
        const Result<StartPlan, Refusal> checked = machine.check(kBinary, configDir, c.config);
        ASSERT_TRUE(checked.ok()) << checked.error().text();
        const LaunchPlan& launch = checked->launch;
        EXPECT_EQ(launch.commandLineBuilt, c.built);
        if (c.built) {
            EXPECT_EQ(launch.spec.commandLine, *buildCoreLaunchCommandLine(kBinary, configDir, c.config));
        }
        if (c.cannotLaunch.empty()) {
            EXPECT_TRUE(launch.cannotLaunch.ok()) << launch.cannotLaunch.message();
        } else {
            EXPECT_EQ(launch.cannotLaunch.message(), c.cannotLaunch);
        }
    }
}

}  // namespace
}  // namespace brimlox
