#pragma once

#include <atomic>
#include <memory>

#include "core/core_job_win.h"
#include "core/core_platform.h"

namespace brimlox {

class WindowsOutputPipe;

// A launch on Win32. It holds the pipes it made by their own type, because the
// start hands the child's write ends, which only a WindowsOutputPipe has, to
// the new process. Used by one thread.
class WindowsCoreLaunch final : public CoreLaunch {
public:
    // `pipeSerial` numbers the pipes of the whole process, so that their
    // names stay unique; `exitWatch` watches the core's job. Both must
    // outlive the launch and the core it starts.
    WindowsCoreLaunch(std::atomic<unsigned long>& pipeSerial, CoreLifetime lifetime, JobExitWatch& exitWatch);
    // Closes the child's ends still held, for a launch that was never started.
    ~WindowsCoreLaunch() override;

    Result<std::shared_ptr<CoreOutputPipe>> createStandardOutput() override;
    Result<std::shared_ptr<CoreOutputPipe>> createStandardError() override;
    Result<LaunchedCore> start(const CoreLaunchSpec& spec) override;

    // The pipes as made so far; null before they are.
    const std::shared_ptr<WindowsOutputPipe>& standardOutputPipe() const noexcept { return standardOutput_; }
    const std::shared_ptr<WindowsOutputPipe>& standardErrorPipe() const noexcept { return standardError_; }

private:
    Result<std::shared_ptr<CoreOutputPipe>> createInto(std::shared_ptr<WindowsOutputPipe>& slot);
    void closeChildEnds() noexcept;

    std::atomic<unsigned long>& pipeSerial_;
    const CoreLifetime lifetime_;
    JobExitWatch& exitWatch_;
    std::shared_ptr<WindowsOutputPipe> standardOutput_;
    std::shared_ptr<WindowsOutputPipe> standardError_;
};

}  // namespace brimlox
