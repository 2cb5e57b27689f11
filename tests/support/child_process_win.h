#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owned_thread_win.h"
#include "base/unique_handle_win.h"

namespace brimlox::testsupport {

// A build path as CMake gives it; under Wine a Unix path becomes one on the
// Z: drive, which maps the Unix root.
std::string toWindowsPath(const std::string& buildPath);

// A program started with its standard output and standard error captured.
// The capture runs on two threads this object owns. On destruction the
// process is ended if it still runs, and the capture stops even when a
// grandchild still holds the pipes; both threads are joined.
class ChildProcess {
public:
    struct Options {
        std::wstring workingDirectory;  // empty: this process's
        DWORD creationFlags = CREATE_NO_WINDOW;
        // An environment block (entries ended by NUL, then one more NUL);
        // empty: this process's environment.
        std::wstring environment;
        // A file the child reads as its standard input; empty: it has none.
        std::wstring standardInputFile = {};
    };
    // Where each piece of standard output and of standard error goes when it
    // is handed on as it arrives, on that stream's capture thread, rather
    // than kept (what waits for or returns that stream then sees nothing):
    // for a program that prints more than is worth holding, such as a
    // benchmark's service relaying a core's 10 MB lines. Empty: kept.
    struct Pieces {
        std::function<void(std::string_view)> output;
        std::function<void(std::string_view)> error;
    };

    static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args);
    static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                      const Options& options);
    // Starts `application` with `commandLine` exactly as given, for tests
    // whose subject is the command line itself.
    static Result<ChildProcess> startCommandLine(const std::wstring& application, std::wstring commandLine,
                                                 const Options& options, Pieces pieces = {});

    ChildProcess(ChildProcess&&) noexcept = default;
    // Ends this one (as the destructor does) before taking the other's place.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    // Waits until the captured standard output contains the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits for the process to end; its exit code, or nothing on time-out.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds timeout) const;
    // What standard output has shown so far.
    std::string outputSoFar() const;
    // Waits until the process has ended and both streams are drained.
    std::string standardOutput() const;
    std::string standardError() const;

    DWORD processId() const { return processId_; }
    HANDLE process() const { return process_.get(); }
    void terminate();

    struct Capture;

private:
    ChildProcess() = default;
    // Ends the process if it runs, stops the capture and joins its threads.
    void end() noexcept;

    UniqueHandle process_;
    DWORD processId_ = 0;
    std::shared_ptr<Capture> output_;
    std::shared_ptr<Capture> error_;
    UniqueHandle stopCapture_;  // set on destruction: the drains give up their reads
    OwnedThread outputDrain_;
    OwnedThread errorDrain_;
};

}  // namespace brimlox::testsupport
