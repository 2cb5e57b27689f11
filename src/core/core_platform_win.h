#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/core_platform.h"

namespace brimlox {

class WindowsOutputPipe;

class WindowsCorePlatform final : public CorePlatform {
public:
    Result<std::shared_ptr<CoreOutputPipe>> createOutputPipe() override;
    Result<LaunchedCore> launch(const CoreLaunchSpec& spec, CoreOutputPipe& standardOutput,
                                CoreOutputPipe& standardError) override;
    ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments) override;
    FileStatus fileStatus(const std::string& path) override;
    Result<std::string> readWholeFile(const std::string& path) override;
    Error writeWholeFile(const std::string& path, std::string_view bytes) override;
    Error moveFileNoReplace(const std::string& from, const std::string& to) override;
    Error removeFile(const std::string& path) override;
    std::vector<std::string> serviceEnvironment() override;
    std::int64_t serviceProcessId() override;
    std::string serviceImageName() override;
    const OemTextDecoder& oemTextDecoder() override;
    void pause(std::chrono::milliseconds duration) override;
    Error startDetached(std::function<void()> task) override;

private:
    // The pipe of those this platform made that `pipe` is, while it lives;
    // null for any other. The launch takes the child's ends from the pipes as
    // they were made, rather than trusting the type of what it is handed.
    std::shared_ptr<WindowsOutputPipe> madeHere(const CoreOutputPipe& pipe);

    std::atomic<unsigned long> pipeSerial_{0};
    std::mutex madeMutex_;
    std::vector<std::weak_ptr<WindowsOutputPipe>> made_;  // guarded by madeMutex_
};

// The platform of the process-wide core manager. Lives until the process ends.
WindowsCorePlatform& windowsCorePlatform();

}  // namespace brimlox
