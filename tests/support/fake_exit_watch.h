#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/core_platform.h"

namespace brimlox::testsupport {

// The fake platform's one thread that tells of every fake core's end, as the
// Win32 platform's watch of the cores' jobs does: an armed hand-off is handed
// the interpreter's end once it has ended, and again a moment later for as
// long as it returns false. `Process` is the fake's process state (finished(),
// waitFinished()).
template <typename Process>
class FakeExitWatch {
public:
    FakeExitWatch() = default;
    FakeExitWatch(const FakeExitWatch&) = delete;
    FakeExitWatch& operator=(const FakeExitWatch&) = delete;
    ~FakeExitWatch() { stop(); }

    void arm(std::shared_ptr<Process> process, ExitHandOff handOff) {
        std::lock_guard lock(mutex_);
        armed_.push_back({nextId_++, std::move(process), std::move(handOff)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    // Hand-overs that found the hand-off unable to do its work yet.
    int refusedHandOvers() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Hand-offs armed and not yet delivered.
    int armed() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(armed_.size());
    }
    bool threadStarted() {
        std::lock_guard lock(mutex_);
        return thread_.joinable();
    }

    // Ends the thread; hand-offs not yet delivered are dropped unused.
    void stop() {
        std::vector<Armed> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        dropped.swap(armed_);
    }

private:
    struct Armed {
        std::uint64_t id;
        std::shared_ptr<Process> process;
        ExitHandOff handOff;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::vector<Armed> due;
            for (const Armed& one : armed_) {
                if (one.process->finished()) due.push_back(one);
            }
            lock.unlock();
            std::vector<std::uint64_t> delivered;
            int refused = 0;
            for (Armed& one : due) {
                if (one.handOff(one.process->waitFinished()))
                    delivered.push_back(one.id);
                else
                    ++refused;
            }
            std::vector<Armed> done;  // dropped without the lock, as the platform drops them
            lock.lock();
            refused_ += refused;
            for (auto it = armed_.begin(); it != armed_.end();) {
                if (std::find(delivered.begin(), delivered.end(), it->id) != delivered.end()) {
                    done.push_back(std::move(*it));
                    it = armed_.erase(it);
                } else {
                    ++it;
                }
            }
            lock.unlock();
            done.clear();
            due.clear();
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Armed> armed_;  // guarded by mutex_
    std::uint64_t nextId_ = 0;  // guarded by mutex_
    int refused_ = 0;           // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;        // started with the first hand-off; guarded by mutex_ until stop()
};

}  // namespace brimlox::testsupport
