// A stand-in for the proxy core in tests and benchmarks. Started like the
// real core, "test_core.exe -d <dir> -f <script>", it runs the script file
// named after "-f" (relative to its working directory) line by line. Each
// command's output is written straight to the handle with WriteFile, so the
// bytes arrive exactly as written (no CR is added) and nothing waits in a
// buffer. Empty lines and lines starting with '#' are skipped.
//
//   out <text>             <text> and a line feed on standard output
//   err <text>             the same on standard error
//   outraw <hex>           exactly these bytes on standard output, e.g.
//   errraw <hex>           "outraw 610d0a62" writes "a\r\nb" with no line feed
//   outrepeat <n> <char>   a line of n copies of <char>, then a line feed
//   errrepeat <n> <char>   the same on standard error
//   flood <count> <text>   <count> lines of <text>, written in large blocks
//   sleep <ms>             pause
//   exit <code>            end at once with that exit code (0 to 4294967295)
//   spawn-child            start another test_core that waits forever, with
//                          no handles inherited, and print "child <pid>"
//   spawn-child-inherit    the same, but the child inherits the standard
//                          handles and so holds the output pipes open
//   print-args             each argument as "arg[i]=<value>", UTF-8, as the
//                          system's CommandLineToArgvW splits the command line
//   print-cmdline          "cmdline=<the command line as received>"
//   print-cwd              "cwd=<working directory>"
//   print-env              each environment entry as "env=<entry>"
//   print-pid              "pid <its own process id>"
//   ctrl-c-exit <code> <text>
//                          from now on a Ctrl+C makes the core write <text>
//                          and a line feed to standard output and exit with
//                          <code>
//   ctrl-c-ignore          from now on Ctrl+C is ignored (also by the children
//                          it starts afterwards, which inherit that)
//   wait-forever           never return
//
// When the script ends, the process exits with 0. Without "-f <file>", or
// when the file cannot be read, it writes "test_core: no script" to standard
// error and exits with 64; an unknown or malformed command writes
// "test_core: bad command: <line>" and exits with 65.
//
// "test_core.exe --child-wait-forever" is the child that spawn-child starts.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <cwchar>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "base/write_all_win.h"
#include "base/write_in_pieces.h"

namespace {

using brimlox::fromWide;
using brimlox::toWide;
using brimlox::UniqueEnvironmentStrings;
using brimlox::UniqueFileHandle;
using brimlox::UniqueHandle;
using brimlox::UniqueLocalMemory;

constexpr int kNoScriptExitCode = 64;
constexpr int kBadCommandExitCode = 65;
constexpr std::wstring_view kChildArgument = L"--child-wait-forever";
// As large as one write may be (brimlox::kLargestPipeWrite), so that a flood
// is limited by the reader, not by our write calls.
constexpr std::size_t kFloodBlockBytes = brimlox::kLargestPipeWrite;

void writeAll(HANDLE handle, std::string_view bytes) {
    // A reader that went away ends the stream; the script carries on so that
    // its exit code still comes out as written.
    (void)brimlox::writeAll(handle, bytes);
}

HANDLE standardOutput() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE standardError() { return ::GetStdHandle(STD_ERROR_HANDLE); }

void writeLine(HANDLE handle, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    writeAll(handle, line);
}

std::vector<std::wstring> commandLineArguments() {
    int count = 0;
    const UniqueLocalMemory<wchar_t**> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::wstring> arguments;
    if (!argv) return arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(argv.get()[i]);
    return arguments;
}

std::optional<std::string> readWholeFile(const std::wstring& path) {
    UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string contents;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) contents.append(buffer, read);
    return contents;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> decodeHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Starts this same program as a child that waits forever. With
// inheritStandardHandles the child holds our output pipes too, like a core
// that leaves a helper process running behind it.
bool spawnChild(bool inheritStandardHandles) {
    wchar_t modulePath[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, modulePath, static_cast<DWORD>(std::size(modulePath)));
    if (length == 0 || length >= std::size(modulePath)) return false;
    std::wstring commandLine = L"\"";
    commandLine += modulePath;
    commandLine += L"\" ";
    commandLine += kChildArgument;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (inheritStandardHandles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = standardOutput();
        startup.hStdError = standardError();
    }
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(modulePath, commandLine.data(), nullptr, nullptr, inheritStandardHandles, 0, nullptr, nullptr,
                          &startup, &process)) {
        return false;
    }
    const UniqueHandle processHandle(process.hProcess);
    const UniqueHandle threadHandle(process.hThread);
    writeLine(standardOutput(), "child " + std::to_string(process.dwProcessId));
    return true;
}

void printArguments() {
    const std::vector<std::wstring> arguments = commandLineArguments();
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        text += "arg[" + std::to_string(i) + "]=" + fromWide(arguments[i]) + "\n";
    }
    writeAll(standardOutput(), text);
}

void printWorkingDirectory() {
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring directory(needed, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(needed, directory.data());
    directory.resize(length < needed ? length : 0);
    writeLine(standardOutput(), "cwd=" + fromWide(directory));
}

void printEnvironment() {
    const UniqueEnvironmentStrings block(::GetEnvironmentStringsW());
    if (!block) return;
    std::string text;
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        text += "env=" + fromWide(entry) + "\n";
    }
    writeAll(standardOutput(), text);
}

void flood(std::uint64_t count, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string block;
    block.reserve(kFloodBlockBytes + line.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        block += line;
        if (block.size() >= kFloodBlockBytes) {
            writeAll(standardOutput(), block);
            block.clear();
        }
    }
    writeAll(standardOutput(), block);
}

// What a Ctrl+C makes the core do, set by ctrl-c-exit. The handler runs on a
// thread of its own.
struct CtrlCExit {
    std::mutex mutex;
    std::uint32_t code = 0;  // guarded by mutex
    std::string text;        // guarded by mutex
    bool installed = false;  // guarded by mutex
};

CtrlCExit& ctrlCExit() {
    static CtrlCExit exit;
    return exit;
}

BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    CtrlCExit& exit = ctrlCExit();
    std::lock_guard lock(exit.mutex);
    writeLine(standardOutput(), exit.text);
    ::ExitProcess(exit.code);
}

bool exitOnCtrlC(std::uint32_t code, std::string_view text) {
    CtrlCExit& exit = ctrlCExit();
    std::lock_guard lock(exit.mutex);
    exit.code = code;
    exit.text = std::string(text);
    // A ctrl-c-ignore before this one is undone: the handler is to run.
    if (!::SetConsoleCtrlHandler(nullptr, FALSE)) return false;
    if (!exit.installed) exit.installed = ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    return exit.installed;
}

[[noreturn]] void failBadCommand(std::string_view line) {
    writeLine(standardError(), "test_core: bad command: " + std::string(line));
    ::ExitProcess(kBadCommandExitCode);
}

// Runs one script line; returns false for a command it does not know.
bool runCommand(std::string_view line) {
    const std::size_t blank = line.find(' ');
    const std::string_view command = line.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    // The two-part argument of outrepeat, errrepeat, flood and ctrl-c-exit.
    const std::size_t restBlank = rest.find(' ');
    const std::string_view firstWord = rest.substr(0, restBlank);
    const std::string_view afterFirstWord =
        restBlank == std::string_view::npos ? std::string_view() : rest.substr(restBlank + 1);

    if (command == "out" || command == "err") {
        writeLine(command == "out" ? standardOutput() : standardError(), rest);
    } else if (command == "outraw" || command == "errraw") {
        const std::optional<std::string> bytes = decodeHex(rest);
        if (!bytes) return false;
        writeAll(command == "outraw" ? standardOutput() : standardError(), *bytes);
    } else if (command == "outrepeat" || command == "errrepeat") {
        const std::optional<std::size_t> count = parseNumber<std::size_t>(firstWord);
        if (!count || afterFirstWord.size() != 1) return false;
        std::string repeated(*count, afterFirstWord.front());
        repeated.push_back('\n');
        writeAll(command == "outrepeat" ? standardOutput() : standardError(), repeated);
    } else if (command == "flood") {
        const std::optional<std::uint64_t> count = parseNumber<std::uint64_t>(firstWord);
        if (!count) return false;
        flood(*count, afterFirstWord);
    } else if (command == "sleep") {
        const std::optional<DWORD> milliseconds = parseNumber<DWORD>(rest);
        if (!milliseconds) return false;
        ::Sleep(*milliseconds);
    } else if (command == "exit") {
        const std::optional<std::uint32_t> code = parseNumber<std::uint32_t>(rest);
        if (!code) return false;
        ::ExitProcess(*code);
    } else if (command == "spawn-child" || command == "spawn-child-inherit") {
        if (!spawnChild(command == "spawn-child-inherit")) {
            writeLine(standardError(), "test_core: cannot start child: " + brimlox::lastSystemError().message());
        }
    } else if (command == "print-args") {
        printArguments();
    } else if (command == "print-cmdline") {
        writeLine(standardOutput(), "cmdline=" + fromWide(::GetCommandLineW()));
    } else if (command == "print-cwd") {
        printWorkingDirectory();
    } else if (command == "print-env") {
        printEnvironment();
    } else if (command == "print-pid") {
        writeLine(standardOutput(), "pid " + std::to_string(::GetCurrentProcessId()));
    } else if (command == "ctrl-c-exit") {
        const std::optional<std::uint32_t> code = parseNumber<std::uint32_t>(firstWord);
        if (!code) return false;
        if (!exitOnCtrlC(*code, afterFirstWord)) {
            writeLine(standardError(), "test_core: cannot handle Ctrl+C: " + brimlox::lastSystemError().message());
        }
    } else if (command == "ctrl-c-ignore") {
        if (!::SetConsoleCtrlHandler(nullptr, TRUE)) {
            writeLine(standardError(), "test_core: cannot ignore Ctrl+C: " + brimlox::lastSystemError().message());
        }
    } else if (command == "wait-forever") {
        ::Sleep(INFINITE);
    } else {
        return false;
    }
    return true;
}

std::optional<std::wstring> scriptPath(const std::vector<std::wstring>& arguments) {
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == L"-f") return arguments[i + 1];
    }
    return std::nullopt;
}

}  // namespace

int wmain(int, wchar_t**) {
    const std::vector<std::wstring> arguments = commandLineArguments();
    if (arguments.size() == 2 && arguments[1] == kChildArgument) {
        ::Sleep(INFINITE);
        return 0;
    }
    const std::optional<std::wstring> path = scriptPath(arguments);
    const std::optional<std::string> script = path ? readWholeFile(*path) : std::nullopt;
    if (!script) {
        writeLine(standardError(), "test_core: no script");
        return kNoScriptExitCode;
    }
    for (const std::string& line : splitLines(*script)) {
        if (line.empty() || line.front() == '#') continue;
        if (!runCommand(line)) failBadCommand(line);
    }
    return 0;
}
