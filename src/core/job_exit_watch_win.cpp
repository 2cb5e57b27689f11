#include "core/job_exit_watch_win.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/overlapped_win.h"
#include "base/system_error_win.h"

namespace brimlox {
namespace {

// Keys of the packets the watch posts to its own port; a job's key is above them.
constexpr ULONG_PTR kStopKey = 0;
constexpr ULONG_PTR kWakeKey = 1;
constexpr ULONG_PTR kFirstJobKey = 2;

// How soon a hand-off that could not do its work is handed over again. Only
// while one waits: a stop holding the lock the hand-off needs lasts seconds.
constexpr DWORD kRetryAfterMs = 10;

// How long stop() waits for the thread: it never blocks on anything but the
// port, so it is gone a moment after the stop packet.
constexpr std::chrono::milliseconds kStopJoinBound{5000};

// The interpreter's exit code, or why it cannot be read; nothing yet when
// its process is not signalled yet (a job may report a process's end a
// moment before the process's handle says so). Once the holder has let go,
// the tracked process has observed the end itself, so what is read then
// changes nothing there and is not waited for.
std::optional<Result<std::uint32_t>> outcomeOf(const WatchedJob& job, bool released) {
    const DWORD state = ::WaitForSingleObject(job.interpreter->get(), 0);
    if (state == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (!::GetExitCodeProcess(job.interpreter->get(), &code)) return Result<std::uint32_t>(lastSystemError());
        return Result<std::uint32_t>(std::uint32_t{code});
    }
    if (state == WAIT_TIMEOUT && !released) return std::nullopt;
    if (state == WAIT_TIMEOUT) return Result<std::uint32_t>(Error::failure("the interpreter has not ended"));
    return Result<std::uint32_t>(lastSystemError());
}

}  // namespace

Result<std::shared_ptr<WatchedJob>> JobExitWatch::watch(HANDLE job, std::shared_ptr<const UniqueHandle> interpreter,
                                                        DWORD interpreterId) {
    auto watched = std::make_shared<WatchedJob>();
    Result<UniqueHandle> emptied = createManualResetEvent();
    if (emptied.failed()) return emptied.error();
    watched->emptied = std::move(*emptied);
    watched->interpreter = std::move(interpreter);
    watched->interpreterId = interpreterId;

    std::lock_guard lock(mutex_);
    if (const Error started = startLocked(); started.failed()) return started;
    watched->key = nextKey_++;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = reinterpret_cast<PVOID>(watched->key);
    association.CompletionPort = port_.get();
    if (!::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                   sizeof association)) {
        return lastSystemError();
    }
    jobs_.emplace(watched->key, watched);
    return watched;
}

Error JobExitWatch::start() {
    std::lock_guard lock(mutex_);
    return startLocked();
}

Error JobExitWatch::startLocked() {
    if (stopping_) return Error::failure("the cores' exits are no longer watched");
    if (thread_.joinable()) return {};
    if (!port_) {
        Result<UniqueHandle> stopped = createManualResetEvent();
        if (stopped.failed()) return stopped.error();
        UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
        if (!port) return lastSystemError();
        stopped_ = std::move(*stopped);
        port_ = std::move(port);
        nextKey_ = kFirstJobKey;
    }
    Result<OwnedThread> thread = OwnedThread::start([this] { run(); });
    if (thread.failed()) return thread.error();
    thread_ = std::move(*thread);
    return {};
}

bool JobExitWatch::tellExit(const std::shared_ptr<WatchedJob>& job, ExitHandOff handOff) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    job->handOff = std::move(handOff);
    // The port may have told of the end before anyone was to be told.
    if (job->interpreterEnded) wake();
    return true;
}

void JobExitWatch::release(const std::shared_ptr<WatchedJob>& job) {
    std::lock_guard lock(mutex_);
    job->released = true;
    if (!job->handOff) {
        jobs_.erase(job->key);
        return;
    }
    // The holder lets go only once the end has been observed: the job's own
    // message may come late, or not at all once the job's last handle goes.
    job->interpreterEnded = true;
    wake();
}

void JobExitWatch::wake() {
    if (!stopping_) ::PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
}

void JobExitWatch::run() {
    bool retrying = false;
    for (;;) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED detail = nullptr;
        if (::GetQueuedCompletionStatus(port_.get(), &message, &key, &detail, retrying ? kRetryAfterMs : INFINITE)) {
            if (key == kStopKey) break;
            // A job's messages carry a process identifier where an I/O
            // completion would carry its OVERLAPPED.
            note(key, message, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail)));
        } else if (detail == nullptr && ::GetLastError() != WAIT_TIMEOUT) {
            break;  // the port itself failed: nothing more can be told
        }
        retrying = deliver();
    }
    endWatching();
}

void JobExitWatch::note(ULONG_PTR key, DWORD message, DWORD processId) {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(key);
    if (found == jobs_.end()) return;
    WatchedJob& job = *found->second;
    switch (message) {
    case JOB_OBJECT_MSG_EXIT_PROCESS:
    case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
        if (processId == job.interpreterId) job.interpreterEnded = true;
        break;
    // Wine reports no process's end when the job is terminated, only
    // its emptying; an empty job holds no interpreter either.
    case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO:
        job.interpreterEnded = true;
        ::SetEvent(job.emptied.get());
        break;
    default: break;
    }
}

bool JobExitWatch::deliver() {
    struct Due {
        std::shared_ptr<WatchedJob> job;
        ExitHandOff handOff;
        bool released;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, job] : jobs_) {
            if (job->interpreterEnded && job->handOff) due.push_back({job, job->handOff, job->released});
        }
    }
    bool retry = false;
    std::vector<ExitHandOff> delivered;
    for (Due& one : due) {
        const std::optional<Result<std::uint32_t>> outcome = outcomeOf(*one.job, one.released);
        if (!outcome || !one.handOff(*outcome)) {
            retry = true;
            continue;
        }
        std::lock_guard lock(mutex_);
        delivered.push_back(std::exchange(one.job->handOff, nullptr));
        if (one.job->released) jobs_.erase(one.job->key);
    }
    // The hand-offs go here, without the lock: what they hold may be the
    // last hold on a job's holder, which comes back to release its job.
    return retry;
}

void JobExitWatch::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            stopping_ = true;
            return;
        }
        if (!stopping_) ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
        stopping_ = true;
    }
    (void)thread_.join(kStopJoinBound);
}

void JobExitWatch::endWatching() noexcept {
    std::vector<ExitHandOff> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto found = jobs_.begin(); found != jobs_.end();) {
            WatchedJob& job = *found->second;
            if (job.handOff) dropped.push_back(std::exchange(job.handOff, nullptr));
            found = job.released ? jobs_.erase(found) : std::next(found);
        }
    }
    ::SetEvent(stopped_.get());
    // Dropped without the lock, as delivered ones are.
}

}  // namespace brimlox
