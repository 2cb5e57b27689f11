#include "core/core_launch_win.h"

#include <windows.h>

#include "base/scope_exit.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/core_job_win.h"
#include "core/output_pipe_win.h"
#include "core/process_launch_win.h"

namespace brimlox {

WindowsCoreLaunch::WindowsCoreLaunch(std::atomic<unsigned long>& pipeSerial, CoreLifetime lifetime,
                                     JobExitWatch& exitWatch)
    : pipeSerial_(pipeSerial), lifetime_(lifetime), exitWatch_(exitWatch) {}

WindowsCoreLaunch::~WindowsCoreLaunch() { closeChildEnds(); }

Result<std::shared_ptr<CoreOutputPipe>> WindowsCoreLaunch::createStandardOutput() {
    return createInto(standardOutput_);
}

Result<std::shared_ptr<CoreOutputPipe>> WindowsCoreLaunch::createStandardError() { return createInto(standardError_); }

Result<std::shared_ptr<CoreOutputPipe>> WindowsCoreLaunch::createInto(std::shared_ptr<WindowsOutputPipe>& slot) {
    Result<std::shared_ptr<WindowsOutputPipe>> pipe = WindowsOutputPipe::create(++pipeSerial_);
    if (pipe.failed()) return pipe.error();
    // A pipe made again replaces the earlier one; its child's end is not
    // going to any core.
    if (slot) slot->closeWriteEnd();
    slot = std::move(*pipe);
    return std::shared_ptr<CoreOutputPipe>(slot);
}

void WindowsCoreLaunch::closeChildEnds() noexcept {
    if (standardOutput_) standardOutput_->closeWriteEnd();
    if (standardError_) standardError_->closeWriteEnd();
}

Result<LaunchedCore> WindowsCoreLaunch::start(const CoreLaunchSpec& spec) {
    // The child's ends must be closed here whatever happens: while we hold
    // one, the relay would never see the end of the stream.
    ScopeExit closeAfterStart([this] { closeChildEnds(); });
    if (!standardOutput_ || !standardError_) return Error::failure("the output pipes were not made");

    Result<std::wstring> interpreter = systemProgramPath(spec.program);
    if (interpreter.failed()) return interpreter.error();
    Result<UniqueFileHandle> nullInput = openNullInput();
    if (nullInput.failed()) return nullInput.error();

    const std::wstring environment = environmentBlock(spec.environment);
    // A console of its own, without a window, so that a Ctrl+C can be sent
    // to it alone; in the same process group, since a new group starts with
    // Ctrl+C disabled.
    Result<LaunchedProcess> launched = createProcessWithStandardHandles(
        *interpreter, toWide(spec.commandLine), &environment, toWide(spec.workingDirectory),
        ChildStandardHandles{nullInput->get(), standardOutput_->writeEnd(), standardError_->writeEnd()},
        CREATE_SUSPENDED | CREATE_NO_WINDOW);
    if (launched.failed()) return launched.error();

    LaunchedCore result;
    CoreJob job;
    const auto process = std::make_shared<const UniqueHandle>(std::move(launched->process));
    if (Result<CoreJob> joined = placeInJob(process, launched->id, lifetime_, exitWatch_); joined.ok()) {
        job = std::move(*joined);
    } else {
        result.warning =
            "Could not put the core into a job object, a stop will end only cmd.exe: " + joined.error().message();
    }
    if (::ResumeThread(launched->thread.get()) == static_cast<DWORD>(-1)) {
        const Error resumeError = lastSystemError();
        ::TerminateProcess(process->get(), 1);
        return resumeError;
    }
    launched->thread.reset();
    result.process = holdCoreProcess(process, launched->id, std::move(job));
    return result;
}

}  // namespace brimlox
