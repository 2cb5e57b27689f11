#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/core_platform_win.h"
#include "core/output_pipe_win.h"
#include "support/forwarding_core_platform_win.h"

namespace brimlox::testsupport {

// The Win32 platform as the manager sees it, with a count of what it holds at
// a moment, so that a test can see a start or a stop release everything the
// previous start took. (The system's own handle count is not available under
// Wine.) The counting stays here: the product keeps no books for its tests.
class CountingCorePlatform final : public ForwardingCorePlatform {
public:
    struct Counts {
        // Threads that have not returned, and ends the platform is still to
        // tell of (a core's exit told through its job, on no thread of its own).
        int liveTasks = 0;
        int openPipes = 0;      // service read ends not yet released
        int openProcesses = 0;  // launched processes whose handles are still held
        int threadStarts = 0;   // threads asked for, ever
        int exitsTold = 0;      // launched processes whose end the platform was to tell, ever
    };

    // The Win32 platform it counts for is its own, not the process-wide one.
    CountingCorePlatform() : ForwardingCorePlatform(platform_) {}

    std::unique_ptr<CoreLaunch> newLaunch() override {
        return std::make_unique<CountedLaunch>(inner_.newWindowsLaunch(), *this);
    }
    Error writeWholeFile(const std::string& path, std::string_view bytes) override {
        {
            std::lock_guard lock(mutex_);
            writeAttempts_.push_back(path);
        }
        return inner_.writeWholeFile(path, bytes);
    }
    Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) override {
        ++threadStarts_;
        ++liveTasks_;
        Result<std::unique_ptr<CoreThread>> started = inner_.startThread([this, task = std::move(task)]() mutable {
            task();
            task = nullptr;  // whatever the task held is released before it counts as ended
            --liveTasks_;
        });
        if (started.failed()) --liveTasks_;
        return started;
    }

    // The paths the manager tried to write, in order.
    std::vector<std::string> writeAttempts() {
        std::lock_guard lock(mutex_);
        return writeAttempts_;
    }

    Counts counts() {
        Counts counts{liveTasks_.load(), 0, openProcesses_.load(), threadStarts_.load(), exitsTold_.load()};
        std::lock_guard lock(mutex_);
        for (const std::weak_ptr<WindowsOutputPipe>& weak : pipes_) {
            if (const std::shared_ptr<WindowsOutputPipe> pipe = weak.lock(); pipe && pipe->holdsReadEnd()) {
                ++counts.openPipes;
            }
        }
        return counts;
    }

private:
    // The platform's own launch, with the pipes it makes kept in the books
    // and the process it starts counted.
    class CountedLaunch final : public CoreLaunch {
    public:
        CountedLaunch(std::unique_ptr<WindowsCoreLaunch> inner, CountingCorePlatform& books)
            : inner_(std::move(inner)), books_(books) {}

        Result<std::shared_ptr<CoreOutputPipe>> createStandardOutput() override {
            Result<std::shared_ptr<CoreOutputPipe>> pipe = inner_->createStandardOutput();
            if (pipe.ok()) books_.keepPipe(inner_->standardOutputPipe());
            return pipe;
        }
        Result<std::shared_ptr<CoreOutputPipe>> createStandardError() override {
            Result<std::shared_ptr<CoreOutputPipe>> pipe = inner_->createStandardError();
            if (pipe.ok()) books_.keepPipe(inner_->standardErrorPipe());
            return pipe;
        }
        Result<LaunchedCore> start(const CoreLaunchSpec& spec) override {
            Result<LaunchedCore> launched = inner_->start(spec);
            if (launched.ok()) {
                launched->process = std::make_unique<CountedProcess>(std::move(launched->process), books_);
            }
            return launched;
        }

    private:
        std::unique_ptr<WindowsCoreLaunch> inner_;
        CountingCorePlatform& books_;
    };

    void keepPipe(const std::shared_ptr<WindowsOutputPipe>& pipe) {
        std::lock_guard lock(mutex_);
        pipes_.push_back(pipe);
    }

    // Counts itself from launch until the tracked process lets go of it, and
    // the end the platform is to tell of as a live task until the platform
    // lets go of the hand-off.
    class CountedProcess final : public CoreProcessHandle {
    public:
        CountedProcess(std::unique_ptr<CoreProcessHandle> inner, CountingCorePlatform& books)
            : inner_(std::move(inner)), books_(books) {
            ++books_.openProcesses_;
        }
        ~CountedProcess() override { --books_.openProcesses_; }
        std::int64_t id() const override { return inner_->id(); }
        Error terminate() override { return inner_->terminate(); }
        Error interrupt() override { return inner_->interrupt(); }
        Result<std::uint32_t> waitForExit() override { return inner_->waitForExit(); }
        bool waitForAllEnded(std::chrono::milliseconds timeout) override { return inner_->waitForAllEnded(timeout); }
        std::string stillRunning() override { return inner_->stillRunning(); }
        int endLeftovers() override { return inner_->endLeftovers(); }
        bool tellExit(ExitHandOff handOff) override {
            auto live = std::make_shared<LiveWhileHeld>(books_.liveTasks_);
            const bool told = inner_->tellExit([handOff = std::move(handOff), live](
                                                   const Result<std::uint32_t>& outcome) { return handOff(outcome); });
            if (told) ++books_.exitsTold_;
            return told;
        }

    private:
        std::unique_ptr<CoreProcessHandle> inner_;
        CountingCorePlatform& books_;
    };

    // Counts one live task for as long as it exists.
    class LiveWhileHeld {
    public:
        explicit LiveWhileHeld(std::atomic<int>& live) : live_(live) { ++live_; }
        ~LiveWhileHeld() { --live_; }
        LiveWhileHeld(const LiveWhileHeld&) = delete;
        LiveWhileHeld& operator=(const LiveWhileHeld&) = delete;

    private:
        std::atomic<int>& live_;
    };

    WindowsCorePlatform platform_;  // bound to inner_ before it is made; used only after
    std::atomic<int> liveTasks_{0};
    std::atomic<int> openProcesses_{0};
    std::atomic<int> threadStarts_{0};
    std::atomic<int> exitsTold_{0};
    std::mutex mutex_;
    std::vector<std::weak_ptr<WindowsOutputPipe>> pipes_;  // guarded by mutex_
    std::vector<std::string> writeAttempts_;               // guarded by mutex_
};

}  // namespace brimlox::testsupport
