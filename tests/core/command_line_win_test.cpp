#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "quoting_cases.h"
#include "support/child_process_win.h"
#include "support/win_test_files.h"

namespace brimlox {
namespace {

// The arguments as the system's own parser reads them back, after a program
// name so that the special rules for argv[0] do not apply.
std::vector<std::string> parseArguments(const std::string& arguments) {
    const std::wstring commandLine = L"program.exe " + toWide(arguments);
    int count = 0;
    const UniqueLocalMemory<wchar_t**> argv(::CommandLineToArgvW(commandLine.c_str(), &count));
    std::vector<std::string> parsed;
    if (!argv) return parsed;
    for (int i = 1; i < count; ++i) parsed.push_back(fromWide(argv.get()[i]));
    return parsed;
}

std::vector<std::string> roundTripArguments() {
    std::vector<std::string> arguments;
    for (const testsupport::QuotingCase& c : testsupport::quotingCases()) arguments.push_back(c.argument);
    const std::vector<std::string> harder = {
        R"("")",
        R"(\\"\\)",
        R"( \\ )",
        R"(\"\ \)",
        R"(ab""cd)",
        "\t\"\t",
        R"(x y\\\)",
        "a  b",
        R"(\\\\)",
        R"(C:\Program Files (x86)\core dir\\\)",
        "\xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC\" \\",
        "\xF0\x9F\x98\x80\\\"",
    };
    arguments.insert(arguments.end(), harder.begin(), harder.end());
    return arguments;
}

TEST(CommandLineWinTest, EachQuotedArgumentParsesBackToItself) {
    for (const std::string& argument : roundTripArguments()) {
        SCOPED_TRACE(argument);
        const std::string quoted = quoteArgument(argument);
        EXPECT_EQ(parseArguments(quoted), std::vector<std::string>{argument}) << "quoted as " << quoted;
    }
}

TEST(CommandLineWinTest, JoinedCommandLineParsesBackToTheWholeList) {
    const std::vector<std::string> arguments = roundTripArguments();
    EXPECT_EQ(parseArguments(joinCommandLine(arguments)), arguments);
}

// A host path from the build (on Linux, "/work/..."), as Wine's Windows side
// sees it; a Windows path is returned with backslashes only.
std::wstring windowsPathOf(std::string path) { return toWide(testsupport::windowsPathOfBuildFile(std::move(path))); }

std::wstring temporaryDirectory() { return testsupport::temporaryDirectoryW(); }

std::wstring interpreterPath() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::SearchPathW(nullptr, L"cmd.exe", nullptr, MAX_PATH, buffer, nullptr);
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

struct ProcessOutput {
    std::string output;
    DWORD exitCode = 0;
};

// Runs a command line in the folder given and collects what it wrote, its
// standard output first, once the process has ended.
Result<ProcessOutput> runAndCollect(const std::wstring& application, std::wstring commandLine,
                                    const std::wstring& workingDirectory) {
    // On this process's console, as the service's own tools would be.
    Result<testsupport::ChildProcess> child = testsupport::ChildProcess::startCommandLine(
        application, std::move(commandLine), testsupport::ChildProcess::Options{workingDirectory, 0, L""});
    if (child.failed()) return child.error();
    const std::optional<DWORD> exitCode = child->waitForExit(std::chrono::seconds(30));
    if (!exitCode) return Error::failure("the process did not end");
    return ProcessOutput{child->standardOutput() + child->standardError(), *exitCode};
}

std::vector<std::string> outputLines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Folders and files made under the temporary directory, removed again in
// reverse order whatever the test's outcome.
class InterpreterLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temporaryDirectory() + L"\\brimlox rules " + std::to_wstring(::GetCurrentProcessId()) + L" " +
                std::to_wstring(::GetTickCount64());
        ASSERT_TRUE(makeDirectory(root_));
    }

    void TearDown() override {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            if (it->second) {
                ::RemoveDirectoryW(it->first.c_str());
            } else {
                ::DeleteFileW(it->first.c_str());
            }
        }
    }

    bool makeDirectory(const std::wstring& path) {
        if (!::CreateDirectoryW(path.c_str(), nullptr)) return false;
        created_.emplace_back(path, true);
        return true;
    }

    bool copyFile(const std::wstring& from, const std::wstring& to) {
        if (!::CopyFileW(from.c_str(), to.c_str(), TRUE)) return false;
        created_.emplace_back(to, false);
        return true;
    }

    bool writeFile(const std::wstring& path, std::string_view contents) {
        UniqueFileHandle file(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        created_.emplace_back(path, false);
        DWORD written = 0;
        return ::WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
               written == contents.size();
    }

    std::wstring root_;

private:
    std::vector<std::pair<std::wstring, bool>> created_;  // path, is a directory
};

TEST_F(InterpreterLaunchTest, CmdRunsTheCoreWithExactlyItsArgumentsAndWorkingDirectory) {
    struct LaunchCase {
        const char* name;
        std::string binaryFolder;
        std::string binaryName;
        std::string configFolder;
        std::string configName;
    };
    // %PATH% and %TEMP% are always defined, so a form that let cmd.exe expand
    // them would change the paths the core sees. The program path may hold
    // one percent sign only.
    const std::vector<LaunchCase> cases = {
        {"blanks", "core folder", "core file.exe", "config folder", "config file.yaml"},
        {"cmd metacharacters", "bin & ^(x); y,z=1 !a! 'q'", "core&(1)^.exe", "conf & (c)^ ;,= !x! 'y'",
         "config & ^y!.yaml"},
        {"percent signs", "bin 100%", "core.exe", "conf %PATH% %%TEMP%% %x% 5%", "%TEMP%.yaml"},
        {"non-ascii", "\xD1\x8F\xD0\xB4\xD1\x80\xD0\xBE \xE6\x97\xA5", "\xC3\xA9.exe", "\xE2\x82\xAC conf", "c.yaml"},
    };
    const std::wstring testCore = windowsPathOf(BRIMLOX_TEST_CORE_EXE);
    const std::wstring interpreter = interpreterPath();
    ASSERT_FALSE(interpreter.empty()) << "cmd.exe not found on the search path";
    const std::string root = fromWide(root_);
    constexpr DWORD kScriptExitCode = 7;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LaunchCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case in folders of its own. (Windows drops trailing blanks
        // from a name, so the blank goes before the index.)
        const std::string caseRoot = root + "\\case " + std::to_string(i);
        const std::string binaryFolder = caseRoot + "\\" + c.binaryFolder;
        const std::string configFolder = caseRoot + "\\" + c.configFolder;
        const std::string binaryPath = binaryFolder + "\\" + c.binaryName;
        const std::string configPath = configFolder + "\\" + c.configName;
        ASSERT_TRUE(makeDirectory(toWide(caseRoot))) << lastSystemError().message();
        ASSERT_TRUE(makeDirectory(toWide(binaryFolder))) << lastSystemError().message();
        ASSERT_TRUE(makeDirectory(toWide(configFolder))) << lastSystemError().message();
        ASSERT_TRUE(copyFile(testCore, toWide(binaryPath))) << lastSystemError().message();
        ASSERT_TRUE(writeFile(toWide(configPath), "print-args\nprint-cwd\nexit " + std::to_string(kScriptExitCode)));

        // The configuration directory ends in a backslash, which must survive
        // the closing quote.
        const std::string configDirArgument = configFolder + "\\";
        const Result<std::string> commandLine = buildCoreLaunchCommandLine(binaryPath, configDirArgument, configPath);
        ASSERT_TRUE(commandLine.ok()) << commandLine.error().message();
        SCOPED_TRACE(*commandLine);

        const Result<ProcessOutput> run = runAndCollect(interpreter, toWide(*commandLine), toWide(configFolder));
        ASSERT_TRUE(run.ok()) << run.error().message();
        EXPECT_EQ(run->exitCode, kScriptExitCode) << run->output;

        std::vector<std::string> lines = outputLines(run->output);
        ASSERT_FALSE(lines.empty()) << run->output;
        // argv[0] is the program name as cmd.exe passed it on; only the
        // arguments and the directory are ours to check.
        ASSERT_EQ(lines.front().rfind("arg[0]=", 0), 0u) << run->output;
        lines.erase(lines.begin());
        const std::vector<std::string> expected = {
            "arg[1]=-d", "arg[2]=" + configDirArgument, "arg[3]=-f", "arg[4]=" + configPath, "cwd=" + configFolder,
        };
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
}  // namespace brimlox
