#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/owned_thread_win.h"
#include "base/unique_handle_win.h"
#include "core/core_platform.h"

namespace brimlox {

// One core's job as the watch knows it. Its fields are the watch's, guarded
// by the watch's mutex, apart from the handles, which are set once.
struct WatchedJob {
    ULONG_PTR key = 0;  // under which the port reports the job's events
    DWORD interpreterId = 0;
    // The interpreter's own handle, shared with its holder, so that its exit
    // code can still be read once the holder has let go.
    std::shared_ptr<const UniqueHandle> interpreter;
    // Set once the job's last process has ended; stays set.
    UniqueHandle emptied;

    bool interpreterEnded = false;  // seen from the port, or the holder let go after the end
    bool released = false;          // the holder has let go
    ExitHandOff handOff;            // armed by tellExit, emptied once it returned true
};

// Watches the jobs of every core on one completion port, with one thread of
// its own, started by start() or with the first job, and ended by stop(). The thread tells
// each job's holder of the interpreter's end (the job reports each process's
// end by its identifier, and its emptying) and marks the job emptied.
//
// The port is the only place the job's messages arrive, so the thread waits
// for nothing else: without a hand-off to retry it waits on the port without
// a limit, which a packet posted by stop() ends; a hand-off that could not do
// its work yet is retried a short while later. Hand-offs are called without
// the mutex held, since what they do may release a job's holder, which
// comes back here.
class JobExitWatch {
public:
    JobExitWatch() = default;
    ~JobExitWatch() { stop(); }
    JobExitWatch(const JobExitWatch&) = delete;
    JobExitWatch& operator=(const JobExitWatch&) = delete;

    // Starts the thread now rather than with the first job, so that a
    // service's count of threads stays the same across its cores' starts and
    // ends. Fails when the port or the thread cannot be made (a job watched
    // later tries again), or once the watch has stopped.
    Error start();

    // Has the port report `job`'s events, before any process is assigned to
    // it, or the messages about that process could be lost. Fails, watching
    // nothing, when the port, the thread or the association cannot be made,
    // or once the watch has stopped.
    Result<std::shared_ptr<WatchedJob>> watch(HANDLE job, std::shared_ptr<const UniqueHandle> interpreter,
                                              DWORD interpreterId);

    // Arms the job's hand-off (CoreProcessHandle::tellExit); false once the
    // watch has stopped.
    bool tellExit(const std::shared_ptr<WatchedJob>& job, ExitHandOff handOff);

    // The job's holder lets go. A hand-off still armed is still delivered:
    // the holder lets go only once the interpreter's end has been observed.
    void release(const std::shared_ptr<WatchedJob>& job);

    // Set once the watch has stopped; a job's emptying is not told after it.
    HANDLE stopped() const noexcept { return stopped_.get(); }

    // Ends the thread and joins it; hand-offs not yet delivered are dropped
    // unused. Nothing is watched after it.
    void stop() noexcept;

private:
    Error startLocked();  // with mutex_ held
    void run();
    void note(ULONG_PTR key, DWORD message, DWORD processId);
    // Calls the armed hand-offs of ended interpreters; whether one is left to retry.
    bool deliver();
    // Drops every hand-off not delivered and says that nothing is watched any more.
    void endWatching() noexcept;
    void wake();  // with mutex_ held

    std::mutex mutex_;
    UniqueHandle port_;                                      // made with the first job; guarded by mutex_ until then
    UniqueHandle stopped_;                                   // manual-reset, made with the port
    OwnedThread thread_;                                     // guarded by mutex_
    bool stopping_ = false;                                  // guarded by mutex_
    ULONG_PTR nextKey_ = 1;                                  // guarded by mutex_; 0 is the stop packet's
    std::map<ULONG_PTR, std::shared_ptr<WatchedJob>> jobs_;  // guarded by mutex_
};

}  // namespace brimlox
