#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/set_once_flag.h"
#include "base/text.h"
#include "core/core_platform.h"
#include "core/win_path.h"
#include "support/fake_clock.h"
#include "support/fake_exit_watch.h"
#include "support/wait_until.h"

namespace brimlox::testsupport {

// The first bytes of a Windows program as the start's checks read them: an
// MS-DOS header whose offset at 0x3C leads to "PE\0\0" and a file header
// naming the machine and the image's characteristics (0x0022: an executable
// image, large addresses; a library adds 0x2000).
inline std::string programImage(std::uint16_t machine = 0x8664, std::uint16_t characteristics = 0x0022) {
    std::string image(0x80 + 24, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = static_cast<char>(0x80);
    image.replace(0x80, 4, std::string("PE\0\0", 4));
    image[0x84] = static_cast<char>(machine & 0xFF);
    image[0x85] = static_cast<char>(machine >> 8);
    image[0x80 + 22] = static_cast<char>(characteristics & 0xFF);
    image[0x80 + 23] = static_cast<char>(characteristics >> 8);
    return image;
}

// Counts of what the fake has handed out and not yet had back, so tests can
// see that a start or stop releases what the previous one held.
struct FakeResources {
    std::atomic<int> liveTasks{0};     // tasks that have not returned
    std::atomic<int> ownedThreads{0};  // threads handed out and not yet joined and released
    std::atomic<int> openPipes{0};
    std::atomic<int> liveProcessHandles{0};
    std::atomic<int> timedWaiters{0};     // threads in a wait with a time limit
    std::atomic<int> timedWaitsBegun{0};  // such waits begun, ended or not
    std::atomic<int> heldPaths{0};        // files and folders held open (holdPath)
    std::atomic<int> processHolds{0};     // processes held open by a listing
};

// A pipe fed by the test. Reads block until bytes, the end of the stream or
// close() arrive; after close() reads hand out what was written before it,
// then fail.
class FakePipe final : public CoreOutputPipe {
public:
    explicit FakePipe(FakeResources& resources, std::size_t maxChunk = SIZE_MAX)
        : resources_(resources), maxChunk_(maxChunk) {
        ++resources_.openPipes;
    }
    ~FakePipe() override {
        if (!closed_) --resources_.openPipes;
    }

    void write(std::string bytes) {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(bytes));
        changed_.notify_all();
    }
    void endStream() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    ReadOutcome read(std::span<char> buffer) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || ended_ || !chunks_.empty(); });
        if (closed_ && drainBudget_ == 0) return ReadOutcome::failed(Error::failure("closed"));
        if (chunks_.empty()) return ReadOutcome::endOfStream();
        std::string& chunk = chunks_.front();
        std::size_t count = std::min({buffer.size(), chunk.size(), maxChunk_});
        if (closed_) {
            count = std::min(count, drainBudget_);
            drainBudget_ -= count;
        }
        std::memcpy(buffer.data(), chunk.data(), count);
        chunk.erase(0, count);
        if (chunk.empty()) chunks_.pop_front();
        return ReadOutcome::data(count);
    }

    void close() noexcept override {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        --resources_.openPipes;
        closed_ = true;
        for (const std::string& chunk : chunks_) drainBudget_ += chunk.size();
        changed_.notify_all();
    }

private:
    FakeResources& resources_;
    const std::size_t maxChunk_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> chunks_;  // guarded by mutex_
    bool ended_ = false;              // guarded by mutex_
    bool closed_ = false;             // guarded by mutex_
    std::size_t drainBudget_ = 0;     // guarded by mutex_: bytes still to hand out after close()
};

// The test's view of a launched fake process: the interpreter, and what it
// started, which may outlive it.
class FakeProcessState {
public:
    FakeProcessState(std::int64_t id, FakeClock& clock, FakeResources& resources)
        : id(id), clock_(clock), resources_(resources) {}

    const std::int64_t id;

    // The interpreter ends; so does everything it started, unless
    // keepLeftover() was called.
    void finish(Result<std::uint32_t> outcome) {
        std::lock_guard lock(mutex_);
        if (!outcome_) outcome_ = std::move(outcome);
        if (!leftover_) allEnded_ = true;
        changed_.notify_all();
    }
    // From now on, something the interpreter started runs on after it, until
    // terminate() or endLeftover().
    void keepLeftover() {
        std::lock_guard lock(mutex_);
        leftover_ = true;
    }
    void endLeftover() {
        std::lock_guard lock(mutex_);
        leftover_ = false;
        if (outcome_) allEnded_ = true;
        changed_.notify_all();
    }
    bool finished() {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }
    bool allEnded() {
        std::lock_guard lock(mutex_);
        return allEnded_;
    }
    // Waits begun for the interpreter's end (waitFinished), returned or not.
    int exitWaitsBegun() { return exitWaitsBegun_.load(); }
    Result<std::uint32_t> waitFinished() {
        ++exitWaitsBegun_;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }
    // Time passes only when the test moves the clock, which wakes the wait.
    bool waitAllEnded(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (timeout == kNoTimeLimit) {
            changed_.wait(lock, [this] { return allEnded_; });
            return true;
        }
        const MonotonicTime deadline = clock_.monotonicNow() + timeout;
        ++resources_.timedWaiters;
        ++resources_.timedWaitsBegun;
        const bool ended = clock_.waitUntil(lock, changed_, deadline, [this] { return allEnded_; });
        --resources_.timedWaiters;
        return ended;
    }

    int terminateCalls() { return terminateCalls_.load(); }
    void refuseTerminate() { refuseTerminate_ = true; }
    // A process stuck in a driver call: terminate() is accepted, and nothing
    // ends.
    void ignoreTerminate() { ignoreTerminate_ = true; }
    Error terminate() {
        ++terminateCalls_;
        if (refuseTerminate_) return Error::failure("access denied");
        if (ignoreTerminate_) return {};
        finish(std::uint32_t{1});
        endLeftover();
        return {};
    }
    int endLeftoversCalls() { return endLeftoversCalls_.load(); }
    int endLeftovers() {
        ++endLeftoversCalls_;
        {
            std::lock_guard lock(mutex_);
            if (!leftover_ || ignoreTerminate_) return leftover_ ? 1 : 0;
        }
        endLeftover();
        return 1;
    }
    // The interpreter while it runs, and the core it started (the next
    // identifier) while that outlives it.
    std::string stillRunning() {
        std::lock_guard lock(mutex_);
        std::string text;
        if (!outcome_) text = "cmd.exe (PID " + std::to_string(id) + ")";
        if (leftover_ || (!outcome_ && !allEnded_)) {
            if (!text.empty()) text += ", ";
            text += "core.exe (PID " + std::to_string(id + 1) + ")";
        }
        return text;
    }

    // What a Ctrl+C does; by default nothing, as for a core that ignores it.
    void onInterrupt(std::function<Error(FakeProcessState&)> response) {
        std::lock_guard lock(mutex_);
        interruptResponse_ = std::move(response);
    }
    int interruptCalls() { return interruptCalls_.load(); }
    Error interrupt() {
        ++interruptCalls_;
        std::function<Error(FakeProcessState&)> response;
        {
            std::lock_guard lock(mutex_);
            response = interruptResponse_;
        }
        return response ? response(*this) : Error{};
    }

private:
    FakeClock& clock_;
    FakeResources& resources_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result<std::uint32_t>> outcome_;               // guarded by mutex_
    bool leftover_ = false;                                      // guarded by mutex_
    bool allEnded_ = false;                                      // guarded by mutex_
    std::function<Error(FakeProcessState&)> interruptResponse_;  // guarded by mutex_
    std::atomic<int> terminateCalls_{0};
    std::atomic<int> exitWaitsBegun_{0};
    std::atomic<bool> refuseTerminate_{false};
    std::atomic<bool> ignoreTerminate_{false};
    std::atomic<int> endLeftoversCalls_{0};
    std::atomic<int> interruptCalls_{0};
};

using FakeCoreExitWatch = FakeExitWatch<FakeProcessState>;

// `exitWatch` tells of the process's end, or is null for a platform that
// cannot (as for a launch without its job).
class FakeProcessHandle final : public CoreProcessHandle {
public:
    FakeProcessHandle(std::shared_ptr<FakeProcessState> state, FakeResources& resources,
                      FakeCoreExitWatch* exitWatch = nullptr)
        : state_(std::move(state)), resources_(resources), exitWatch_(exitWatch) {
        ++resources_.liveProcessHandles;
    }
    ~FakeProcessHandle() override { --resources_.liveProcessHandles; }

    std::int64_t id() const override { return state_->id; }
    Error terminate() override { return state_->terminate(); }
    Error interrupt() override { return state_->interrupt(); }
    Result<std::uint32_t> waitForExit() override { return state_->waitFinished(); }
    bool waitForAllEnded(std::chrono::milliseconds timeout) override { return state_->waitAllEnded(timeout); }
    std::string stillRunning() override { return state_->stillRunning(); }
    int endLeftovers() override { return state_->endLeftovers(); }
    bool tellExit(ExitHandOff handOff) override {
        if (!exitWatch_) return false;
        exitWatch_->arm(state_, std::move(handOff));
        return true;
    }

private:
    std::shared_ptr<FakeProcessState> state_;
    FakeResources& resources_;
    FakeCoreExitWatch* const exitWatch_;
};

// Decodes two OEM letters as code page 437 does (0x81 u with diaeresis, 0x82
// e with acute) and shows every other byte above 0x7F as <xx>, so that a test
// sees which bytes went through it.
class FakeOemDecoder final : public OemTextDecoder {
public:
    std::string toUtf8(std::string_view oemBytes) const override {
        ++calls;
        std::string text;
        for (const char c : oemBytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte == 0x81) {
                text += "\xC3\xBC";
            } else if (byte == 0x82) {
                text += "\xC3\xA9";
            } else if (byte >= 0x80) {
                constexpr char kDigits[] = "0123456789abcdef";
                text += {'<', kDigits[byte >> 4], kDigits[byte & 15], '>'};
            } else {
                text.push_back(c);
            }
        }
        return text;
    }
    mutable std::atomic<int> calls{0};
};

class FakeCorePlatform final : public CorePlatform {
public:
    struct Launch {
        CoreLaunchSpec spec;
        std::shared_ptr<FakeProcessState> process;
        FakePipe* standardOutput = nullptr;
        FakePipe* standardError = nullptr;
    };
    struct ToolCall {
        std::string program;
        std::vector<std::string> arguments;
        std::chrono::milliseconds timeLimit{};
        int processHolds = 0;  // processes held open by a listing while the tool ran
    };
    // A process that processesNamed finds by its image name.
    struct RunningProcess {
        std::int64_t id = 0;
        std::string imageName;
        std::string imagePath;  // empty: the system would not tell
    };

    static constexpr std::int64_t kServicePid = 4000;

    explicit FakeCorePlatform(FakeClock& clock) : clock_(clock) {}

    // ---- settings a test makes before it acts
    // A file; without bytes of its own, an .exe holds a program for x64 and
    // any other file some text.
    void addFile(const std::string& path, std::optional<std::string> bytes = std::nullopt) {
        std::lock_guard lock(mutex_);
        files_[path] = bytes ? std::move(*bytes) : endsInExtension(path, ".exe") ? programImage() : "bytes";
    }
    void setArm64Machine(bool arm64) { arm64_ = arm64; }
    // From the next launch on, the platform tells of each core's end on its
    // one exit-watching thread, as the Win32 platform does for a core in its
    // job; by default it cannot, as for a launch without its job, and the
    // manager watches each exit on a thread of its own.
    void tellExits() { tellsExits_ = true; }
    FakeCoreExitWatch& exitWatch() { return exitWatch_; }
    void setStatus(const std::string& path, FileStatus status) {
        std::lock_guard lock(mutex_);
        statusOverrides_[path] = status;
    }
    // What fullPath answers for the path; every other path is made full by
    // cleaning it, as the system does with a full path.
    void setFullPath(const std::string& path, Result<std::string> full) {
        std::lock_guard lock(mutex_);
        fullPaths_.insert_or_assign(path, std::move(full));
    }
    // Where the links on the way to the path lead; every other path leads to itself.
    void setResolvedPath(const std::string& fullPath, Result<std::string> resolved) {
        std::lock_guard lock(mutex_);
        resolvedPaths_.insert_or_assign(fullPath, std::move(resolved));
    }
    void addNetworkDrive(char letter) {
        std::lock_guard lock(mutex_);
        networkDrives_.insert(asciiLower(letter));
    }
    // How often the manager asked anything of a path: its status or its full form.
    int pathQueries() { return pathQueries_.load(); }
    // Reads of the file fail: reading it whole, and reading it through a hold.
    void failRead(const std::string& path) {
        std::lock_guard lock(mutex_);
        unreadable_.insert(path);
    }
    void failWrites() { writesFail_ = true; }
    // What objectSecurity answers for the path; every other path is owned by
    // LocalSystem and only LocalSystem and Administrators may change it.
    void setSecurity(const std::string& path, Result<ObjectSecurity> security) {
        std::lock_guard lock(mutex_);
        security_.insert_or_assign(path, std::move(security));
    }
    // A volume with this many bytes free: a longer write fails, and, as the
    // platform promises, leaves nothing of itself behind.
    void setFreeSpace(std::size_t bytes) { freeSpace_ = bytes; }
    void failMoves(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        moveFailure_ = std::move(reason);
    }
    // Runs just before the next move, as another process would act between
    // the write and the move.
    void beforeNextMove(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        beforeMove_ = std::move(action);
    }
    void addRunningProcess(RunningProcess process) {
        std::lock_guard lock(mutex_);
        running_.push_back(std::move(process));
    }
    void failProcessListing(std::string reason) {
        std::lock_guard lock(mutex_);
        listingFailure_ = std::move(reason);
    }
    // What holdPath answers for the path, instead of holding it.
    void failHold(const std::string& path, std::string reason) {
        std::lock_guard lock(mutex_);
        holdFailures_[path] = std::move(reason);
    }
    void setToolRun(ToolRun run) {
        std::lock_guard lock(mutex_);
        toolRun_ = std::move(run);
    }
    // Which pipe creation (0-based, counted across launches) fails, if any.
    void failPipeCreation(int call) { failingPipeCall_ = call; }
    void failLaunches(std::string reason) {
        std::lock_guard lock(mutex_);
        launchFailure_ = std::move(reason);
    }
    void setLaunchWarning(std::string warning) {
        std::lock_guard lock(mutex_);
        launchWarning_ = std::move(warning);
    }
    void setEnvironment(std::vector<std::string> environment) {
        std::lock_guard lock(mutex_);
        environment_ = std::move(environment);
    }
    void setPipeChunk(std::size_t maxChunk) { pipeChunk_ = maxChunk; }
    // Which startThread call (0-based, counted from the platform's
    // creation) finds no thread to run on; or every call from now on.
    void failThreadStart(int call) {
        std::lock_guard lock(mutex_);
        failingThreadStarts_.insert(call);
    }
    void failAllThreadStarts() { allThreadStartsFail_ = true; }
    // While held, pause() blocks, so a test can act in the middle of a start.
    void holdPauses() {
        std::lock_guard lock(mutex_);
        pausesHeld_ = true;
    }
    void releasePauses() {
        std::lock_guard lock(mutex_);
        pausesHeld_ = false;
        changed_.notify_all();
    }

    // ---- what happened
    std::vector<Launch> launches() {
        std::lock_guard lock(mutex_);
        return launches_;
    }
    Launch lastLaunch() {
        std::lock_guard lock(mutex_);
        return launches_.back();
    }
    std::vector<ToolCall> toolCalls() {
        std::lock_guard lock(mutex_);
        return toolCalls_;
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::map<std::string, std::string> files() {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<std::string> writeAttempts() {
        std::lock_guard lock(mutex_);
        return writeAttempts_;
    }
    std::vector<std::string> securityReads() {
        std::lock_guard lock(mutex_);
        return securityReads_;
    }
    // Every path holdPath was asked to hold, in order.
    std::vector<std::string> holds() {
        std::lock_guard lock(mutex_);
        return holds_;
    }
    // The paths whose security was read through a held handle, in order.
    std::vector<std::string> heldSecurityReads() {
        std::lock_guard lock(mutex_);
        return heldSecurityReads_;
    }
    std::vector<std::string> processListings() {
        std::lock_guard lock(mutex_);
        return processListings_;
    }
    int pauseWaiters() {
        std::lock_guard lock(mutex_);
        return pauseWaiters_;
    }
    FakeResources& resources() { return resources_; }
    const FakeOemDecoder& decoder() const { return decoder_; }

    // Ends every launched process, and what it started, and waits for every task.
    bool finishAllAndWaitForTasks(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        for (const Launch& launch : launches()) {
            launch.process->finish(std::uint32_t{0});
            launch.process->endLeftover();
        }
        return waitForTasks(timeout);
    }
    bool waitForTasks(std::chrono::milliseconds timeout) {
        std::unique_lock lock(tasksMutex_);
        return tasksDone_.wait_for(lock, timeout, [this] { return resources_.liveTasks.load() == 0; });
    }

    // Blocks until some thread waits with a time limit, so moving the clock
    // afterwards counts against its deadline.
    bool awaitTimedWaiter(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitUntil([this] { return resources_.timedWaiters.load() != 0; }, timeout);
    }
    int timedWaitsBegun() const { return resources_.timedWaitsBegun.load(); }

    // ---- CorePlatform
    std::unique_ptr<CoreLaunch> newLaunch() override { return std::make_unique<FakeLaunch>(*this); }

    // A tool that hangs: runTool waits out its time limit on the fake clock,
    // then answers as the platform does for a tool it had to end.
    void hangTools() { toolsHang_ = true; }

    ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeLimit) override {
        std::unique_lock lock(mutex_);
        toolCalls_.push_back({std::string(program), arguments, timeLimit, resources_.processHolds.load()});
        if (!toolsHang_) return toolRun_;
        const MonotonicTime deadline = clock_.monotonicNow() + timeLimit;
        ++resources_.timedWaiters;
        ++resources_.timedWaitsBegun;
        (void)clock_.waitUntil(lock, changed_, deadline, [] { return false; });
        --resources_.timedWaiters;
        return ToolRun{{}, 0, "", true};
    }

    FileStatus fileStatus(const std::string& path) override {
        ++pathQueries_;
        std::lock_guard lock(mutex_);
        return statusLocked(path);
    }
    // With mutex_ held.
    FileStatus statusLocked(const std::string& path) {
        if (auto found = statusOverrides_.find(path); found != statusOverrides_.end()) return found->second;
        if (files_.count(path)) return FileStatus::Exists;
        // A folder exists while it holds a file.
        const std::string prefix = path + "\\";
        const auto next = files_.lower_bound(prefix);
        return next != files_.end() && next->first.rfind(prefix, 0) == 0 ? FileStatus::Folder : FileStatus::Missing;
    }
    Result<std::string> fullPath(const std::string& path) override {
        ++pathQueries_;
        std::lock_guard lock(mutex_);
        if (auto found = fullPaths_.find(path); found != fullPaths_.end()) return found->second;
        return cleanPath(path);
    }
    Result<std::string> resolvedPath(const std::string& fullPath) override {
        ++pathQueries_;
        std::lock_guard lock(mutex_);
        if (auto found = resolvedPaths_.find(fullPath); found != resolvedPaths_.end()) return found->second;
        return fullPath;
    }
    Result<std::unique_ptr<HeldPath>> holdPath(const std::string& fullPath, ObjectKind kind) override {
        std::lock_guard lock(mutex_);
        holds_.push_back(fullPath);
        if (auto failure = holdFailures_.find(fullPath); failure != holdFailures_.end()) {
            return Error::failure(failure->second);
        }
        // What exists can be held, whatever fileStatus has been set to answer.
        const bool isFile = files_.count(fullPath) != 0;
        const auto next = files_.lower_bound(fullPath + "\\");
        const bool isFolder = next != files_.end() && next->first.rfind(fullPath + "\\", 0) == 0;
        if (!(kind == ObjectKind::File ? isFile : isFolder)) {
            return Error::failure("The system cannot find the file specified.");
        }
        return std::unique_ptr<HeldPath>(std::make_unique<FakeHeldPath>(*this, fullPath));
    }
    Result<std::vector<NamedProcess>> processesNamed(const std::string& imageName) override {
        std::lock_guard lock(mutex_);
        processListings_.push_back(imageName);
        if (listingFailure_) return Error::failure(*listingFailure_);
        std::vector<NamedProcess> found;
        for (const RunningProcess& process : running_) {
            if (!equalsIgnoringAsciiCase(process.imageName, imageName)) continue;
            ++resources_.processHolds;
            std::shared_ptr<const void> hold(nullptr, [this](const void*) { --resources_.processHolds; });
            found.push_back({process.id, process.imagePath, std::move(hold)});
        }
        return found;
    }
    bool isOnNetworkDrive(const std::string& fullPath) override {
        std::lock_guard lock(mutex_);
        return !fullPath.empty() && networkDrives_.count(asciiLower(fullPath[0])) != 0;
    }
    std::string windowsFolder() override { return "C:\\Windows"; }
    bool sameName(std::string_view a, std::string_view b) override { return equalsIgnoringAsciiCase(a, b); }
    Result<std::string> readWholeFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto found = files_.find(path);
        if (found == files_.end() || unreadable_.count(path)) return Error::failure("cannot read");
        return found->second;
    }
    Error writeWholeFile(const std::string& path, std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        writeAttempts_.push_back(path);
        if (writesFail_) return Error::failure("disk full");
        if (bytes.size() > freeSpace_) return Error::failure("There is not enough space on the disk.");
        if (files_.count(path)) return Error::failure("The file exists.");
        files_[path] = std::string(bytes);
        return {};
    }
    Error moveFileNoReplace(const std::string& from, const std::string& to) override {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::exchange(beforeMove_, nullptr);
        }
        if (action) action();
        std::lock_guard lock(mutex_);
        if (moveFailure_) return Error::failure(*moveFailure_);
        auto found = files_.find(from);
        if (found == files_.end()) return Error::failure("The system cannot find the file specified.");
        if (files_.count(to)) return Error::failure("Cannot create a file when that file already exists.");
        files_[to] = std::move(found->second);
        files_.erase(found);
        return {};
    }
    Error removeFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (files_.erase(path) == 0) return Error::failure("The system cannot find the file specified.");
        return {};
    }
    Result<ObjectSecurity> objectSecurity(const std::string& path) override {
        std::lock_guard lock(mutex_);
        securityReads_.push_back(path);
        return securityLocked(path);
    }
    // With mutex_ held.
    Result<ObjectSecurity> securityLocked(const std::string& path) {
        if (auto found = security_.find(path); found != security_.end()) return found->second;
        return ObjectSecurity{std::string(kLocalSystemSid),
                              std::vector<AccessEntry>{
                                  {AccessEntry::Kind::Allow, 0x1f01ff, false, std::string(kLocalSystemSid)},
                                  {AccessEntry::Kind::Allow, 0x1f01ff, false, std::string(kAdministratorsSid)},
                                  {AccessEntry::Kind::Allow, 0x1200a9, false, "S-1-5-32-545"},
                              }};
    }
    bool isArm64Machine() override { return arm64_.load(); }
    // Names the one account the tests name, as the system would.
    std::string accountName(const std::string& sid) override {
        return sid == "S-1-5-11" ? "NT AUTHORITY\\Authenticated Users" : sid;
    }
    std::vector<std::string> serviceEnvironment() override {
        std::lock_guard lock(mutex_);
        return environment_;
    }
    std::int64_t serviceProcessId() override { return kServicePid; }
    std::string serviceImageName() override { return "brimlox-tun-service.exe"; }
    const OemTextDecoder& oemTextDecoder() override { return decoder_; }

    void pause(std::chrono::milliseconds duration) override {
        std::unique_lock lock(mutex_);
        pauses_.push_back(duration);
        ++pauseWaiters_;
        changed_.wait(lock, [this] { return !pausesHeld_; });
        --pauseWaiters_;
    }

    Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (failingThreadStarts_.count(threadStarts_++) != 0 || allThreadStartsFail_) {
                return Error::failure("Not enough resources are available to process this command.");
            }
        }
        ++resources_.liveTasks;
        // A task counts as ended once it reports itself finished, so a test
        // that waited for the tasks sees them ready to be joined.
        return std::unique_ptr<CoreThread>(std::make_unique<FakeThread>(resources_, std::move(task), [this] {
            std::lock_guard lock(tasksMutex_);
            --resources_.liveTasks;
            tasksDone_.notify_all();
        }));
    }

private:
    // A std::thread that its owner joins, as the platform's own threads are.
    class FakeThread final : public CoreThread {
    public:
        FakeThread(FakeResources& resources, std::function<void()> task, std::function<void()> ended)
            : resources_(resources), thread_([this, task = std::move(task), ended = std::move(ended)]() mutable {
                  task();
                  task = nullptr;  // what the task captured goes before it counts as ended
                  finished_.set();
                  ended();
              }) {
            ++resources_.ownedThreads;
        }
        ~FakeThread() override {
            thread_.join();
            --resources_.ownedThreads;
        }

        bool finished() const override { return finished_.isSet(); }
        // The thread itself is joined when this goes, a moment later at most.
        bool joinUntil(Clock& clock, MonotonicTime deadline) override { return finished_.waitUntil(clock, deadline); }

    private:
        FakeResources& resources_;
        SetOnceFlag finished_;
        std::thread thread_;  // last, so that it starts once the rest is made
    };

    // Holds the fake pipes it made, as the launch of the platform holds its
    // own, and records itself in launches() when started.
    class FakeLaunch final : public CoreLaunch {
    public:
        explicit FakeLaunch(FakeCorePlatform& platform) : platform_(platform) {}

        Result<std::shared_ptr<CoreOutputPipe>> createStandardOutput() override { return createInto(standardOutput_); }
        Result<std::shared_ptr<CoreOutputPipe>> createStandardError() override { return createInto(standardError_); }
        Result<LaunchedCore> start(const CoreLaunchSpec& spec) override {
            if (!standardOutput_ || !standardError_) return Error::failure("the output pipes were not made");
            return platform_.startProcess(spec, standardOutput_.get(), standardError_.get());
        }

    private:
        Result<std::shared_ptr<CoreOutputPipe>> createInto(std::shared_ptr<FakePipe>& slot) {
            Result<std::shared_ptr<FakePipe>> pipe = platform_.makePipe();
            if (pipe.failed()) return pipe.error();
            slot = std::move(*pipe);
            return std::shared_ptr<CoreOutputPipe>(slot);
        }

        FakeCorePlatform& platform_;
        std::shared_ptr<FakePipe> standardOutput_;
        std::shared_ptr<FakePipe> standardError_;
    };

    // A held file or folder: its security as setSecurity says at the time of
    // the read, its bytes as the files hold them.
    class FakeHeldPath final : public HeldPath {
    public:
        FakeHeldPath(FakeCorePlatform& platform, std::string path) : platform_(platform), path_(std::move(path)) {
            ++platform_.resources_.heldPaths;
        }
        ~FakeHeldPath() override { --platform_.resources_.heldPaths; }

        Result<ObjectSecurity> security() override {
            std::lock_guard lock(platform_.mutex_);
            platform_.heldSecurityReads_.push_back(path_);
            return platform_.securityLocked(path_);
        }
        Result<std::size_t> read(std::uint64_t offset, std::span<char> buffer) override {
            std::lock_guard lock(platform_.mutex_);
            const auto found = platform_.files_.find(path_);
            if (found == platform_.files_.end()) return Error::failure("a folder holds no bytes to read");
            if (platform_.unreadable_.count(path_)) return Error::failure("Access is denied.");
            const std::string& bytes = found->second;
            if (offset >= bytes.size()) return std::size_t{0};
            const std::size_t count = std::min<std::size_t>(buffer.size(), bytes.size() - offset);
            std::memcpy(buffer.data(), bytes.data() + offset, count);
            return count;
        }

    private:
        FakeCorePlatform& platform_;
        const std::string path_;
    };

    Result<std::shared_ptr<FakePipe>> makePipe() {
        if (pipeCalls_++ == failingPipeCall_) return Error::failure("too many open files");
        return std::make_shared<FakePipe>(resources_, pipeChunk_);
    }

    Result<LaunchedCore> startProcess(const CoreLaunchSpec& spec, FakePipe* standardOutput, FakePipe* standardError) {
        std::lock_guard lock(mutex_);
        if (launchFailure_) return Error::failure(*launchFailure_);
        auto state = std::make_shared<FakeProcessState>(nextPid_, clock_, resources_);
        nextPid_ += 4;
        launches_.push_back({spec, state, standardOutput, standardError});
        return LaunchedCore{std::make_unique<FakeProcessHandle>(state, resources_, tellsExits_ ? &exitWatch_ : nullptr),
                            launchWarning_};
    }

    FakeClock& clock_;
    FakeResources resources_;
    FakeOemDecoder decoder_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> files_;                                            // guarded by mutex_
    std::map<std::string, FileStatus> statusOverrides_;                                   // guarded by mutex_
    std::map<std::string, Result<std::string>> fullPaths_;                                // guarded by mutex_
    std::map<std::string, Result<std::string>> resolvedPaths_;                            // guarded by mutex_
    std::set<char> networkDrives_;                                                        // guarded by mutex_
    std::set<std::string> unreadable_;                                                    // guarded by mutex_
    std::optional<std::string> launchFailure_;                                            // guarded by mutex_
    std::string launchWarning_;                                                           // guarded by mutex_
    std::vector<std::string> environment_{"Path=C:\\Windows", "SYSTEMROOT=C:\\Windows"};  // guarded by mutex_
    ToolRun toolRun_{{}, 128, "ERROR: no such process.\r\n"};                             // guarded by mutex_
    std::vector<Launch> launches_;                                                        // guarded by mutex_
    std::vector<ToolCall> toolCalls_;                                                     // guarded by mutex_
    std::vector<std::chrono::milliseconds> pauses_;                                       // guarded by mutex_
    std::vector<std::string> writeAttempts_;                                              // guarded by mutex_
    std::map<std::string, Result<ObjectSecurity>> security_;                              // guarded by mutex_
    std::vector<std::string> securityReads_;                                              // guarded by mutex_
    std::vector<std::string> heldSecurityReads_;                                          // guarded by mutex_
    std::vector<std::string> holds_;                                                      // guarded by mutex_
    std::map<std::string, std::string> holdFailures_;                                     // guarded by mutex_
    std::vector<RunningProcess> running_;                                                 // guarded by mutex_
    std::vector<std::string> processListings_;                                            // guarded by mutex_
    std::optional<std::string> listingFailure_;                                           // guarded by mutex_
    std::optional<std::string> moveFailure_;                                              // guarded by mutex_
    std::function<void()> beforeMove_;                                                    // guarded by mutex_
    bool pausesHeld_ = false;                                                             // guarded by mutex_
    int pauseWaiters_ = 0;                                                                // guarded by mutex_
    std::int64_t nextPid_ = 4100;                                                         // guarded by mutex_
    int threadStarts_ = 0;                                                                // guarded by mutex_
    std::set<int> failingThreadStarts_;                                                   // guarded by mutex_

    std::atomic<int> pathQueries_{0};
    std::atomic<bool> arm64_{false};
    std::atomic<bool> writesFail_{false};
    std::atomic<bool> toolsHang_{false};
    std::atomic<std::size_t> freeSpace_{SIZE_MAX};
    std::atomic<bool> allThreadStartsFail_{false};
    std::atomic<int> pipeCalls_{0};
    std::atomic<int> failingPipeCall_{-1};
    std::atomic<std::size_t> pipeChunk_{SIZE_MAX};

    std::atomic<bool> tellsExits_{false};

    std::mutex tasksMutex_;
    std::condition_variable tasksDone_;
    // Last, so that its thread ends before anything it may reach goes.
    FakeCoreExitWatch exitWatch_;
};

}  // namespace brimlox::testsupport
