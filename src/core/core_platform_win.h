#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/core_launch_win.h"
#include "core/job_exit_watch_win.h"
#include "core/core_platform.h"

namespace brimlox {

class WindowsCorePlatform final : public CorePlatform {
public:
    // From now on, the cores this platform launches end with this process
    // (see CoreLifetime). Service mode asks for it before it serves; a core
    // launched earlier keeps the lifetime it was launched with.
    void endCoresWithThisProcess() noexcept { lifetime_ = CoreLifetime::EndsWithStarter; }

    // Starts the thread that watches the cores' ends (JobExitWatch::start)
    // before the first core, for a process that serves: its thread count
    // then stays flat across the cores' starts and ends.
    Error startWatchingExits() { return exitWatch_.start(); }
    // Ends the thread that watches the cores' ends, once nothing is to be
    // told of them any more (the service has stopped, the process is about
    // to end); the platform's end does it too. A core launched later goes
    // on without a job.
    void stopWatchingExits() noexcept { exitWatch_.stop(); }

    std::unique_ptr<CoreLaunch> newLaunch() override;
    // The same launch, by its own type, for a caller that needs the pipes as
    // they were made.
    std::unique_ptr<WindowsCoreLaunch> newWindowsLaunch();
    ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeLimit) override;
    FileStatus fileStatus(const std::string& path) override;
    Result<std::string> fullPath(const std::string& path) override;
    Result<std::string> resolvedPath(const std::string& fullPath) override;
    Result<std::unique_ptr<HeldPath>> holdPath(const std::string& fullPath, ObjectKind kind) override;
    Result<std::vector<NamedProcess>> processesNamed(const std::string& imageName) override;
    bool isOnNetworkDrive(const std::string& fullPath) override;
    std::string windowsFolder() override;
    bool sameName(std::string_view a, std::string_view b) override;
    Result<std::string> readWholeFile(const std::string& path) override;
    Error writeWholeFile(const std::string& path, std::string_view bytes) override;
    Error moveFileNoReplace(const std::string& from, const std::string& to) override;
    Error removeFile(const std::string& path) override;
    Result<ObjectSecurity> objectSecurity(const std::string& path) override;
    bool isArm64Machine() override;
    std::string accountName(const std::string& sid) override;
    std::vector<std::string> serviceEnvironment() override;
    std::int64_t serviceProcessId() override;
    std::string serviceImageName() override;
    const OemTextDecoder& oemTextDecoder() override;
    void pause(std::chrono::milliseconds duration) override;
    Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) override;

private:
    std::atomic<unsigned long> pipeSerial_{0};  // numbers the pipes of every launch
    // Tells of the end of every core launched here, on one thread; it goes
    // with the platform, after every core it watches has been let go.
    JobExitWatch exitWatch_;
    std::atomic<CoreLifetime> lifetime_{CoreLifetime::OutlivesStarter};
};

// The platform of the process-wide core manager. Lives until the process ends.
WindowsCorePlatform& windowsCorePlatform();

}  // namespace brimlox
