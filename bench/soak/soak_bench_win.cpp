// A soak of the real service in debug mode with the test core as its core.
// For a bounded time, all at once: 1,000 idle connections held and then
// dropped; 64 clients sending get_status and get_version without pause; 20
// clients that send and never read; one client that writes one byte a
// second; bursts of 64 simultaneous single opens; start/stop cycles of four
// kinds of core (one that ends on Ctrl+C, one that ignores it, one that
// prints a 10 MB line, one that starts children). Once the load is gone it
// stops the core, looks for leftover core processes, lets the service settle
// and measures it again; last, it sends a start naming the service's own
// executable and asks whether the service still answers.
//
//   soak_bench.exe [--seconds N] [--rounds R] [--without PART]...
//
// N seconds of load (default 120), repeated R times (default 1) against the
// same service; each round is measured against the idle service before the
// first, so that a second round shows whether what stays after a round
// grows (a leak) or not (the high-water marks of the platform's heap and
// thread bookkeeping).
//
// Targets: no wrong answer, no leftover core process, the service answering,
// its thread count back to the idle count and its working set within 10% of
// idle once the load is gone.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "client/pipe_client_win.h"
#include "support/win_test_files.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::windowsPathOfBuildFile;

constexpr int kDefaultSeconds = 120;
constexpr int kIdleConnections = 1000;
constexpr int kIdleOpeners = 10;
constexpr int kHammerClients = 64;
constexpr int kNonReaders = 20;
constexpr int kBurstClients = 64;
constexpr auto kBurstInterval = 5s;
// Idle connections send a request this often, as seldom as the service's
// 30-second line deadline allows with a margin for a slow answer: the service
// closes a connection that sends no line for 30 seconds.
constexpr auto kIdleRefresh = 20s;
// The peak's thread count is also shown for each step of this length, which
// tells which part of the load the threads went to.
constexpr auto kTimelineStep = 5s;
constexpr double kWorkingSetTolerance = 0.10;
constexpr char kCoreImage[] = "brimlox_soak_core.exe";

const std::string kVersionResponse = R"({"success":true,"data":{"service_version":"1.0.0"}})";
const std::string kStoppedResponse = R"({"success":true,"data":{"message":"Clash stopped"}})";
const std::string kNotRunningResponse = R"({"success":true,"data":{"message":"Clash not running"}})";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string requestLine(const std::string& command, const std::string& payload = "") {
    std::string line = R"({"command":")" + command + "\"";
    if (!payload.empty()) line += R"(,"payload":)" + payload;
    return line + R"(,"timestamp":)" + std::to_string(SystemClock().wallSecondsNow()) + "}";
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string startLine(const std::string& binary, const std::string& configDir, const std::string& configPath) {
    return requestLine("start_clash", R"({"binary_path":)" + jsonString(binary) + R"(,"config_dir":)" +
                                          jsonString(configDir) + R"(,"config_path":)" + jsonString(configPath) + "}");
}

bool isStatus(const std::string& response) {
    static const std::regex shape(
        R"(\{"success":true,"data":\{"running":(true|false),"pid":([0-9]+),"uptime":([0-9]+)\}\})");
    std::smatch match;
    if (!std::regex_match(response, match, shape)) return false;
    // Not running is always pid 0 and uptime 0; running always has a pid.
    return match[1] == "true" ? match[2] != "0" : match[2] == "0" && match[3] == "0";
}

bool isRunningStart(const std::string& response) {
    static const std::regex shape(R"(\{"success":true,"data":\{"running":true,"pid":[1-9][0-9]*,"uptime":0\}\})");
    return std::regex_match(response, shape);
}

// ------------------------------------------------------------ the service's process

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::vector<DWORD> processesNamed(const std::string& image) {
    std::vector<DWORD> found;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return found;
    const std::wstring wanted = lowered(toWide(image));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (lowered(entry.szExeFile) == wanted) found.push_back(entry.th32ProcessID);
    return found;
}

int threadsOf(DWORD processId) {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == processId) ++count;
    return count;
}

double workingSetKiB(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) return -1;
    return static_cast<double>(counters.WorkingSetSize) / 1024.0;
}

// What the service's console showed: lines by level, and the warnings and
// errors grouped by how they begin. Only the start of each line is kept, so
// a 10 MB line costs nothing here.
class ConsoleTally {
public:
    void add(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        for (const char c : bytes) {
            if (c == '\n') {
                finishLine();
                continue;
            }
            if (lineStart_.size() < kKeptPerLine) lineStart_.push_back(c);
        }
    }
    std::map<std::string, long long> byLevel() const {
        std::lock_guard lock(mutex_);
        return byLevel_;
    }
    std::map<std::string, long long> troubles() const {
        std::lock_guard lock(mutex_);
        return troubles_;
    }

private:
    static constexpr std::size_t kKeptPerLine = 160;
    static constexpr std::size_t kTroubleKey = 64;

    void finishLine() {
        const std::string line = std::exchange(lineStart_, std::string());
        const std::string prefix = std::string(kServiceName) + ".";
        std::string level = "other";
        if (line.starts_with(prefix)) {
            level = line.substr(prefix.size(), line.find('(') - prefix.size());
        } else if (line.starts_with("    | ")) {
            level = "continuation";
        }
        ++byLevel_[level];
        if (level == "warn" || level == "error") {
            const std::size_t text = line.find("): ");
            troubles_[level + ": " + line.substr(text == std::string::npos ? 0 : text + 3, kTroubleKey)]++;
        }
    }

    mutable std::mutex mutex_;  // guards everything below
    std::string lineStart_;
    std::map<std::string, long long> byLevel_;
    std::map<std::string, long long> troubles_;
};

// The service in debug mode, its console read by a task of its own.
class ServiceProcess {
public:
    bool start(const std::string& executable) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        UniqueHandle readEnd;
        UniqueHandle writeEnd;
        if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 1 << 20)) return false;
        ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd.get();
        startup.hStdError = writeEnd.get();
        std::wstring commandLine = L"\"" + toWide(executable) + L"\" debug";
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &info)) {
            std::printf("cannot start %s: %s\n", executable.c_str(), lastSystemError().message().c_str());
            return false;
        }
        process_.reset(info.hProcess);
        UniqueHandle thread(info.hThread);
        processId_ = info.dwProcessId;
        writeEnd.reset();
        auto tally = tally_;
        std::thread([tally, pipe = std::move(readEnd)] {
            // Large reads: the service holds its console while a long line
            // goes out, so a slow reader here would slow the service.
            std::vector<char> chunk(1 << 20);
            DWORD got = 0;
            while (::ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0)
                tally->add(std::string_view(chunk.data(), got));
        }).detach();
        return true;
    }
    ~ServiceProcess() {
        if (!process_) return;
        ::TerminateProcess(process_.get(), 0);
        ::WaitForSingleObject(process_.get(), 10'000);
    }
    bool running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    HANDLE handle() const { return process_.get(); }
    DWORD id() const { return processId_; }
    const ConsoleTally& console() const { return *tally_; }

private:
    UniqueHandle process_;
    DWORD processId_ = 0;
    std::shared_ptr<ConsoleTally> tally_ = std::make_shared<ConsoleTally>();
};

// ------------------------------------------------------------ the scene

// A private copy of the test core, so that leftovers are found by an image
// name nobody else uses, and the scripts of the four kinds of core.
struct CoreKind {
    const char* name;
    std::string script;
    std::chrono::milliseconds runFor;  // between the start's answer and the stop
};

class Scene {
public:
    bool prepare(const std::string& testCore) {
        dir_ = testing::temporaryDirectory() + "\\brimlox-soak-" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryW(toWide(dir_).c_str(), nullptr);
        if (!::CopyFileW(toWide(testCore).c_str(), toWide(core()).c_str(), FALSE)) {
            std::printf("cannot copy the test core to %s: %s\n", core().c_str(), lastSystemError().message().c_str());
            return false;
        }
        for (const CoreKind& kind : kinds())
            if (!testing::writeWholeFile(script(kind), kind.script)) return false;
        return true;
    }
    ~Scene() {
        for (const CoreKind& kind : kinds()) ::DeleteFileW(toWide(script(kind)).c_str());
        ::DeleteFileW(toWide(core()).c_str());
        ::RemoveDirectoryW(toWide(dir_).c_str());
    }
    static const std::vector<CoreKind>& kinds() {
        static const std::vector<CoreKind> all{
            {"cooperative", "out soak core: cooperative\nctrl-c-exit 0 soak core: leaving on Ctrl+C\nwait-forever\n",
             1500ms},
            {"stubborn", "out soak core: stubborn\nctrl-c-ignore\nwait-forever\n", 1500ms},
            {"10 MB line", "outrepeat 10485760 x\nout soak core: after the long line\nwait-forever\n", 4000ms},
            {"children", "spawn-child\nspawn-child\nout soak core: two children\nwait-forever\n", 1500ms},
        };
        return all;
    }
    std::string core() const { return dir_ + "\\" + kCoreImage; }
    const std::string& dir() const { return dir_; }
    std::string script(const CoreKind& kind) const {
        std::string name = kind.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        return dir_ + "\\" + name + ".txt";
    }

private:
    std::string dir_;
};

// ------------------------------------------------------------ what clients saw

// Marks the time while a start or a stop is under way: a get_status asked
// then waits for it by design, so its latency is reported apart.
class CoreCommands {
public:
    class Scope {
    public:
        explicit Scope(CoreCommands& commands) : commands_(commands) {
            commands_.changes_.fetch_add(1);
            commands_.underWay_.fetch_add(1);
        }
        ~Scope() {
            commands_.underWay_.fetch_sub(1);
            commands_.changes_.fetch_add(1);
        }

    private:
        CoreCommands& commands_;
    };
    struct Mark {
        long long changes;
        bool underWay;
    };
    Mark mark() const { return {changes_.load(), underWay_.load() > 0}; }
    // Whether a command was under way at any time between the mark and now.
    bool overlapped(const Mark& since) const { return since.underWay || changes_.load() != since.changes; }

private:
    std::atomic<long long> changes_{0};
    std::atomic<int> underWay_{0};
};

void raiseTo(std::atomic<long long>& peak, long long value) {
    long long seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

struct Answers {
    std::atomic<long long> right{0};
    std::atomic<long long> wrong{0};
    std::atomic<long long> unanswered{0};
    std::atomic<long long> worstOutsideUs{0};  // latency with no start or stop under way
    std::atomic<long long> worstDuringUs{0};
    std::mutex examplesMutex;
    std::vector<std::string> examples;  // the first wrong answers; guarded by examplesMutex

    void judge(bool isRight, const std::string& what) {
        if (isRight) {
            right.fetch_add(1);
            return;
        }
        wrong.fetch_add(1);
        std::lock_guard lock(examplesMutex);
        if (examples.size() < 5) examples.push_back(what.substr(0, 200));
    }
    void noAnswer(const std::string& what) {
        unanswered.fetch_add(1);
        std::lock_guard lock(examplesMutex);
        if (examples.size() < 5) examples.push_back("no answer: " + what.substr(0, 200));
    }
};

// ------------------------------------------------------------ the load

// The parts of the load a run drives; all by default. Leaving parts out
// shows which of them a figure comes from.
class Parts {
public:
    static constexpr const char* kNames = "idle|hammer|non-readers|trickle|bursts|cores";

    bool has(const std::string& name) const { return std::find(left_.begin(), left_.end(), name) == left_.end(); }
    // False for a name that is no part.
    bool leaveOut(const std::wstring& name) {
        const std::string narrow(name.begin(), name.end());
        if (("|" + std::string(kNames) + "|").find("|" + narrow + "|") == std::string::npos) return false;
        left_.push_back(narrow);
        return true;
    }
    const std::vector<std::string>& leftOut() const { return left_; }

private:
    std::vector<std::string> left_;
};

struct Load {
    std::string pipe = std::string(kPipeName);
    Clock::time_point started = Clock::now();
    Clock::time_point idleDropAt;
    std::atomic<bool> over{false};
    Answers answers;
    CoreCommands coreCommands;

    // Idle connections.
    std::atomic<int> idleOpened{0};
    std::atomic<Clock::time_point> idleAllOpenAt{Clock::time_point::max()};
    // Clients that never read: connections the service closed.
    std::atomic<int> nonReaderClosures{0};
    std::mutex nonReaderMutex;
    std::vector<HANDLE> nonReaderHandles;  // guarded by nonReaderMutex
    // The client writing a byte a second: how long each connection lasted.
    std::atomic<int> tricklerClosures{0};
    std::atomic<long long> tricklerShortestMs{0};
    std::atomic<long long> tricklerLongestMs{0};
    // Bursts.
    std::atomic<int> bursts{0};
    std::atomic<int> burstBusy{0};
    std::string busyPerBurst;  // written by the one burst task only
    std::atomic<int> burstOtherFailures{0};
    // Core cycles.
    std::mutex cyclesMutex;
    std::map<std::string, std::map<std::string, int>> cycles;  // kind -> what happened -> count; guarded
    std::atomic<long long> longestStopMs{0};
    std::atomic<int> mostCoresAfterAStop{0};
    // The service's peak.
    std::atomic<long long> peakThreads{0};
    std::atomic<long long> peakWorkingSetKiB{0};
    // The most threads seen in each kTimelineStep of the load; the peak
    // watcher's own.
    std::vector<long long> threadTimeline;

    void pause(std::chrono::milliseconds length) const {
        const auto until = Clock::now() + length;
        while (!over.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
    void count(const std::string& kind, const std::string& what) {
        std::lock_guard lock(cyclesMutex);
        ++cycles[kind][what];
    }
};

std::optional<PipeClient> connectFor(Load& load, std::chrono::milliseconds patience = 30s) {
    Result<PipeClient> client = PipeClient::connectWhenReady(load.pipe, ExpectedServer::SameUser, patience);
    if (client.failed()) {
        load.answers.noAnswer("connect: " + client.error().message());
        return std::nullopt;
    }
    return std::move(*client);
}

void hammer(Load& load, int index) {
    std::optional<PipeClient> client;
    for (long long i = index; !load.over.load(); ++i) {
        if (!client) {
            client = connectFor(load);
            if (!client) {
                load.pause(100ms);
                continue;
            }
        }
        const bool version = i % 2 == 0;
        const CoreCommands::Mark mark = load.coreCommands.mark();
        const auto sent = Clock::now();
        Result<std::string> response = client->request(requestLine(version ? "get_version" : "get_status"), 60s);
        const long long tookUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        if (response.failed()) {
            load.answers.noAnswer(response.error().message());
            client.reset();
            continue;
        }
        load.answers.judge(version ? *response == kVersionResponse : isStatus(*response), *response);
        raiseTo(load.coreCommands.overlapped(mark) ? load.answers.worstDuringUs : load.answers.worstOutsideUs, tookUs);
    }
}

// One of the openers of the idle connections: opens its share, then keeps
// each connection open with a request every kIdleRefresh, timed from that
// connection's own last answer, and drops them all at the set time. The
// requests of the connections that are due go out together before any answer
// is awaited, as from as many separate clients: one slow answer then delays
// no other connection's keep-alive.
void holdIdle(Load& load, int share) {
    struct Held {
        PipeClient client;
        Clock::time_point lastAnswer;
        bool lost = false;
    };
    std::vector<Held> idle;
    idle.reserve(share);
    auto noAnswer = [&](Held& held, const Error& error) {
        load.answers.noAnswer("idle connection: " + error.message());
        held.lost = true;
    };
    for (int i = 0; i < share && !load.over.load(); ++i) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) continue;
        Result<std::string> response = client->request(requestLine("get_version"), 60s);
        if (response.failed()) {
            load.answers.noAnswer("idle connection: " + response.error().message());
            continue;
        }
        load.answers.judge(*response == kVersionResponse, *response);
        idle.push_back(Held{std::move(*client), Clock::now()});
        if (load.idleOpened.fetch_add(1) + 1 == kIdleConnections) load.idleAllOpenAt = Clock::now();
    }
    while (!load.over.load() && Clock::now() < load.idleDropAt) {
        std::vector<Held*> due;
        for (Held& held : idle)
            if (Clock::now() - held.lastAnswer >= kIdleRefresh) due.push_back(&held);
        for (Held* held : due) {
            const Error sent = held->client.send(requestLine("get_version") + "\n");
            if (sent.failed()) noAnswer(*held, sent);
        }
        for (Held* held : due) {
            if (held->lost) continue;
            Result<std::string> response = held->client.readLine(60s);
            if (response.failed()) {
                noAnswer(*held, response.error());
                continue;
            }
            load.answers.judge(*response == kVersionResponse, *response);
            held->lastAnswer = Clock::now();
        }
        std::erase_if(idle, [](const Held& held) { return held.lost; });
        load.pause(50ms);
    }
    idle.clear();  // dropped together with the other openers' at the set time
}

void neverRead(Load& load) {
    const std::string line = requestLine("get_version") + "\n";
    while (!load.over.load()) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) {
            load.pause(100ms);
            continue;
        }
        {
            std::lock_guard lock(load.nonReaderMutex);
            load.nonReaderHandles.push_back(client->nativeHandle());
        }
        // Requests without end, and not one response read: the service's
        // write blocks once the pipe is full, until its deadline closes the
        // connection and this send fails.
        while (!load.over.load() && client->send(line).ok()) {
        }
        {
            std::lock_guard lock(load.nonReaderMutex);
            std::erase(load.nonReaderHandles, client->nativeHandle());
        }
        if (!load.over.load()) load.nonReaderClosures.fetch_add(1);
    }
}

void trickle(Load& load) {
    while (!load.over.load()) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) {
            load.pause(100ms);
            continue;
        }
        const auto opened = Clock::now();
        const std::string line = requestLine("get_version") + "\n";
        bool closed = false;
        for (std::size_t i = 0; i < line.size() && !load.over.load(); ++i) {
            if (client->send(line.substr(i, 1)).failed()) {
                closed = true;
                break;
            }
            load.pause(1000ms);
        }
        if (closed) {
            const long long lasted =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
            if (load.tricklerClosures.fetch_add(1) == 0 || lasted < load.tricklerShortestMs.load())
                load.tricklerShortestMs = lasted;
            raiseTo(load.tricklerLongestMs, lasted);
        } else if (!load.over.load()) {
            // The whole line went through in time after all: it gets its answer.
            Result<std::string> response = client->readLine(60s);
            if (response.failed())
                load.answers.noAnswer("trickled line: " + response.error().message());
            else
                load.answers.judge(*response == kVersionResponse, *response);
        }
    }
}

// Opens the pipe from `clients` threads at the same moment, each once with a
// plain CreateFileW and no WaitNamedPipeW, as many clients do.
void burst(Load& load) {
    const int busyBefore = load.burstBusy.load();
    const std::wstring path = toWide(load.pipe);
    UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (int c = 0; c < kBurstClients; ++c) {
        openers.emplace_back([&] {
            ready.fetch_add(1);
            ::WaitForSingleObject(go.get(), INFINITE);
            UniqueFileHandle opened(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OVERLAPPED, nullptr));
            if (opened) return;
            if (::GetLastError() == ERROR_PIPE_BUSY)
                load.burstBusy.fetch_add(1);
            else
                load.burstOtherFailures.fetch_add(1);
        });
    }
    while (ready.load() < kBurstClients) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // every opener waiting on the event
    ::SetEvent(go.get());
    for (std::thread& opener : openers) opener.join();
    load.bursts.fetch_add(1);
    load.busyPerBurst += " " + std::to_string(load.burstBusy.load() - busyBefore);
}

void bursts(Load& load) {
    while (!load.over.load()) {
        burst(load);
        load.pause(kBurstInterval);
    }
}

// One start or stop, marked as under way while it runs.
std::optional<std::string> coreRequest(Load& load, PipeClient& client, const std::string& line) {
    CoreCommands::Scope scope(load.coreCommands);
    Result<std::string> response = client.request(line, 120s);
    if (response.failed()) {
        load.answers.noAnswer("core request: " + response.error().message());
        return std::nullopt;
    }
    return *response;
}

void cycleCores(Load& load, const Scene& scene) {
    std::optional<PipeClient> client;
    for (std::size_t i = 0; !load.over.load(); ++i) {
        if (!client) {
            client = connectFor(load);
            if (!client) {
                load.pause(100ms);
                continue;
            }
        }
        const CoreKind& kind = Scene::kinds()[i % Scene::kinds().size()];
        std::optional<std::string> started =
            coreRequest(load, *client, startLine(scene.core(), scene.dir(), scene.script(kind)));
        if (!started) {
            client.reset();
            continue;
        }
        load.answers.judge(isRunningStart(*started), *started);
        load.count(kind.name, isRunningStart(*started) ? "started" : "start refused");
        // The client may say nothing for longer than the service waits for a line.
        load.pause(kind.runFor);
        const auto stopping = Clock::now();
        std::optional<std::string> stopped = coreRequest(load, *client, requestLine("stop_clash"));
        if (!stopped) {
            client.reset();
            continue;
        }
        raiseTo(load.longestStopMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count());
        const bool stoppedRight = *stopped == kStoppedResponse || *stopped == kNotRunningResponse;
        load.answers.judge(stoppedRight, *stopped);
        load.count(kind.name, *stopped == kStoppedResponse      ? "stopped"
                              : *stopped == kNotRunningResponse ? "had already ended"
                                                                : "stop answered wrong");
        const int left = static_cast<int>(processesNamed(kCoreImage).size());
        int most = load.mostCoresAfterAStop.load();
        while (left > most && !load.mostCoresAfterAStop.compare_exchange_weak(most, left)) {
        }
        load.pause(500ms);
    }
}

void watchPeak(Load& load, const ServiceProcess& service) {
    while (!load.over.load()) {
        const long long threads = threadsOf(service.id());
        raiseTo(load.peakThreads, threads);
        const auto step = static_cast<std::size_t>((Clock::now() - load.started) / kTimelineStep);
        if (load.threadTimeline.size() <= step) load.threadTimeline.resize(step + 1, 0);
        load.threadTimeline[step] = std::max(load.threadTimeline[step], threads);
        raiseTo(load.peakWorkingSetKiB, static_cast<long long>(workingSetKiB(service.handle())));
        load.pause(100ms);
    }
}

// ------------------------------------------------------------ the run

// What this platform keeps of a process's memory for every thread the
// process has had running at once, measured in this program before anything
// else runs: Wine keeps each thread's bookkeeping for reuse rather than
// freeing it, so a process's working set after a load includes that much for
// each thread of its peak, whatever the process itself gave back.
double keptPerThreadKiB() {
    constexpr int kThreads = 200;
    UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const double before = workingSetKiB(::GetCurrentProcess());
    std::vector<std::thread> waiting;
    for (int i = 0; i < kThreads; ++i)
        waiting.emplace_back([event = release.get()] { ::WaitForSingleObject(event, INFINITE); });
    std::this_thread::sleep_for(300ms);
    ::SetEvent(release.get());
    for (std::thread& thread : waiting) thread.join();
    std::this_thread::sleep_for(300ms);
    return (workingSetKiB(::GetCurrentProcess()) - before) / kThreads;
}

struct Snapshot {
    int threads = 0;
    double workingSetKiB = 0;
};

Snapshot snapshotOf(const ServiceProcess& service) {
    return {threadsOf(service.id()), workingSetKiB(service.handle())};
}

bool answersVersion(std::chrono::milliseconds patience) {
    Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, patience);
    if (client.failed()) return false;
    Result<std::string> response = client->request(requestLine("get_version"), 10s);
    return response.ok() && *response == kVersionResponse;
}

// A stop with the answer it got, or the reason there was none.
std::string ask(const std::string& line) {
    Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 10s);
    if (client.failed()) return "no connection: " + client.error().message();
    Result<std::string> response = client->request(line, 120s);
    if (response.failed()) return "no answer: " + response.error().message();
    return *response;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Baseline {
    Snapshot idle;
    double keptPerThreadKiB = 0;
};

// One round of load against the running service, then the stop, the search
// for leftovers and the settling; prints what the round showed. Returns
// whether every target of the round was met.
bool runRound(int round, int seconds, const Parts& parts, const Scene& scene, const ServiceProcess& service,
              const Baseline& baseline) {
    std::printf("round %d: %d s of load\n", round, seconds);
    std::fflush(stdout);
    Load load;
    load.idleDropAt = load.started + std::chrono::seconds(seconds) * 6 / 10;
    std::vector<std::thread> workers;
    workers.emplace_back(watchPeak, std::ref(load), std::cref(service));
    if (parts.has("idle"))
        for (int i = 0; i < kIdleOpeners; ++i)
            workers.emplace_back(holdIdle, std::ref(load), kIdleConnections / kIdleOpeners);
    if (parts.has("hammer"))
        for (int i = 0; i < kHammerClients; ++i) workers.emplace_back(hammer, std::ref(load), i);
    if (parts.has("non-readers"))
        for (int i = 0; i < kNonReaders; ++i) workers.emplace_back(neverRead, std::ref(load));
    if (parts.has("trickle")) workers.emplace_back(trickle, std::ref(load));
    if (parts.has("bursts")) workers.emplace_back(bursts, std::ref(load));
    if (parts.has("cores")) workers.emplace_back(cycleCores, std::ref(load), std::cref(scene));

    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    load.over = true;
    {
        // Sends blocked on a full pipe end now rather than at the service's deadline.
        std::lock_guard lock(load.nonReaderMutex);
        for (HANDLE handle : load.nonReaderHandles) ::CancelIoEx(handle, nullptr);
    }
    for (std::thread& worker : workers) worker.join();
    const double loadSeconds = secondsSince(load.started);

    // The load is gone: no core may be left, and the service settles.
    const std::string finalStop = ask(requestLine("stop_clash"));
    const std::vector<DWORD> leftovers = processesNamed(kCoreImage);
    for (DWORD id : leftovers) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (process && ::TerminateProcess(process.get(), 1)) ::WaitForSingleObject(process.get(), 5000);
    }
    const Snapshot& idle = baseline.idle;
    const auto settling = Clock::now();
    Snapshot after = snapshotOf(service);
    while ((after.threads > idle.threads || after.workingSetKiB > idle.workingSetKiB * (1 + kWorkingSetTolerance)) &&
           Clock::now() - settling < 60s) {
        std::this_thread::sleep_for(500ms);
        after = snapshotOf(service);
    }
    const double settledSeconds = secondsSince(settling);
    const bool answering = answersVersion(10s);

    const long long wrong = load.answers.wrong.load() + load.answers.unanswered.load();
    std::printf("  load ran %.1f s\n", loadSeconds);
    std::printf("answers\n");
    std::printf("  right                             %10lld\n", load.answers.right.load());
    std::printf("  wrong                             %10lld\n", load.answers.wrong.load());
    std::printf("  none (failed, or connection lost) %10lld   target: no wrong or missing answer: %s\n",
                load.answers.unanswered.load(), verdict(wrong == 0));
    for (const std::string& example : load.answers.examples) std::printf("    e.g. %s\n", example.c_str());
    std::printf("  worst latency of the %d clients, no start or stop under way   %8.1f ms\n", kHammerClients,
                load.answers.worstOutsideUs.load() / 1000.0);
    std::printf("  worst latency of the %d clients, a start or stop under way    %8.1f ms\n", kHammerClients,
                load.answers.worstDuringUs.load() / 1000.0);
    std::printf("misbehaving clients\n");
    const Clock::time_point allOpen = load.idleAllOpenAt.load();
    std::printf(
        "  idle connections held             %10d   all at once for %.1f s (opened in %.1f s), then dropped "
        "together\n",
        load.idleOpened.load(),
        allOpen < load.idleDropAt ? std::chrono::duration<double>(load.idleDropAt - allOpen).count() : 0.0,
        allOpen < load.idleDropAt ? std::chrono::duration<double>(allOpen - load.started).count() : -1.0);
    std::printf("  non-readers closed by the service %10d   (%d clients that never read)\n",
                load.nonReaderClosures.load(), kNonReaders);
    std::printf("  byte-a-second client closed       %10d   after %.1f to %.1f s\n", load.tricklerClosures.load(),
                load.tricklerShortestMs.load() / 1000.0, load.tricklerLongestMs.load() / 1000.0);
    std::printf("  bursts of %d single opens          %10d   ERROR_PIPE_BUSY %d, other failures %d\n", kBurstClients,
                load.bursts.load(), load.burstBusy.load(), load.burstOtherFailures.load());
    std::printf("    busy in each burst:%s\n", load.busyPerBurst.c_str());
    std::printf("core cycles\n");
    for (const auto& [kind, outcomes] : load.cycles) {
        std::printf("  %-12s", kind.c_str());
        for (const auto& [what, times] : outcomes) std::printf("  %s %d", what.c_str(), times);
        std::printf("\n");
    }
    std::printf("  longest stop                      %10.1f s\n", load.longestStopMs.load() / 1000.0);
    std::printf("  most core processes right after a stop %5d\n", load.mostCoresAfterAStop.load());
    std::printf("  final stop                        %s\n", finalStop.c_str());
    std::printf("  leftover core processes           %10zu   target 0: %s\n", leftovers.size(),
                verdict(leftovers.empty()));
    std::printf("the service's process                 threads   working set KiB\n");
    std::printf("  idle, before any load             %10d   %12.0f\n", idle.threads, idle.workingSetKiB);
    std::printf("  peak (sampled every 100 ms)       %10lld   %12lld\n", load.peakThreads.load(),
                load.peakWorkingSetKiB.load());
    std::string timeline;
    for (const long long threads : load.threadTimeline) timeline += " " + std::to_string(threads);
    std::printf("    most threads in each %lld s of the load:%s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kTimelineStep).count()),
                timeline.c_str());
    std::printf("  after the load (settled %.1f s)    %10d   %12.0f   (%+.1f%%)\n", settledSeconds, after.threads,
                after.workingSetKiB, (after.workingSetKiB / idle.workingSetKiB - 1) * 100);
    const bool threadsBack = after.threads <= idle.threads;
    const bool memoryBack = after.workingSetKiB <= idle.workingSetKiB * (1 + kWorkingSetTolerance);
    std::printf("  target: threads back to idle: %s; working set within %.0f%% of idle: %s\n", verdict(threadsBack),
                kWorkingSetTolerance * 100, verdict(memoryBack));
    const double platformKeeps =
        baseline.keptPerThreadKiB * static_cast<double>(load.peakThreads.load() - idle.threads);
    std::printf(
        "  the platform keeps %.1f KiB per thread once run (measured here), for the peak's extra threads\n"
        "    %.0f KiB; after the load less that         %12.0f   (%+.1f%%)\n",
        baseline.keptPerThreadKiB, platformKeeps, after.workingSetKiB - platformKeeps,
        ((after.workingSetKiB - platformKeeps) / idle.workingSetKiB - 1) * 100);
    std::printf("the service answers                 %10s   target yes: %s\n", answering ? "yes" : "no",
                verdict(answering));
    std::fflush(stdout);
    return wrong == 0 && leftovers.empty() && threadsBack && memoryBack && answering;
}

int runSoak(int seconds, int rounds, const Parts& parts) {
    Baseline baseline;
    baseline.keptPerThreadKiB = keptPerThreadKiB();
    const std::string serviceExe = windowsPathOfBuildFile(BRIMLOX_SERVICE_EXE);
    Scene scene;
    if (!scene.prepare(windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE))) return 1;
    if (!processesNamed(kCoreImage).empty()) {
        std::printf("processes named %s run already; stop them first\n", kCoreImage);
        return 1;
    }
    ServiceProcess service;
    if (!service.start(serviceExe)) return 1;
    if (!answersVersion(30s)) {
        std::printf("the service does not answer\n");
        return 1;
    }
    // Once the first conversation's thread has parked and gone, the service is idle.
    std::this_thread::sleep_for(2s);
    baseline.idle = snapshotOf(service);

    std::printf("soak of %s (debug mode)\n", serviceExe.c_str());
    for (const std::string& part : parts.leftOut()) std::printf("  without: %s\n", part.c_str());
    int clean = 0;
    for (int round = 1; round <= rounds; ++round)
        if (runRound(round, seconds, parts, scene, service, baseline)) ++clean;
    std::printf("rounds that met every target above  %d of %d\n", clean, rounds);

    // Last, as it may end the service: a start that names the service's own
    // executable, whose clean-up by image name would reach the service.
    const std::string selfStart = ask(startLine(serviceExe, scene.dir(), scene.script(Scene::kinds().front())));
    std::this_thread::sleep_for(2s);
    const bool answeringAfterSelfStart = service.running() && answersVersion(10s);
    const std::string selfStop = answeringAfterSelfStart ? ask(requestLine("stop_clash")) : "-";
    std::printf("a start naming the service's own executable\n");
    std::printf("  answer                            %s\n", selfStart.c_str());
    std::printf("  the service answers afterwards    %10s   target yes: %s\n", answeringAfterSelfStart ? "yes" : "no",
                verdict(answeringAfterSelfStart));
    std::printf("  stop afterwards                   %s\n", selfStop.c_str());
    std::printf("the service's console\n");
    for (const auto& [level, lines] : service.console().byLevel())
        std::printf("  %-12s lines                %10lld\n", level.c_str(), lines);
    for (const auto& [start, lines] : service.console().troubles()) std::printf("  %6lld x %s\n", lines, start.c_str());
    return 0;
}

}  // namespace
}  // namespace brimlox

int wmain(int argc, wchar_t** argv) {
    int seconds = brimlox::kDefaultSeconds;
    int rounds = 1;
    brimlox::Parts parts;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--seconds" && i + 1 < argc) {
            seconds = std::max(10, _wtoi(argv[++i]));
        } else if (argument == L"--rounds" && i + 1 < argc) {
            rounds = std::max(1, _wtoi(argv[++i]));
        } else if (argument == L"--without" && i + 1 < argc && parts.leaveOut(argv[i + 1])) {
            ++i;
        } else {
            std::printf("usage: soak_bench.exe [--seconds N] [--rounds N] [--without %s]...\n", brimlox::Parts::kNames);
            return 2;
        }
    }
    return brimlox::runSoak(seconds, rounds, parts);
}
