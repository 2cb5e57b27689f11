// Round trip, throughput and memory of the service's pipe server, measured
// against the real executable in debug mode, beside two bare named-pipe echo
// servers (this same program started again as children) that show what the
// platform itself costs: one with a thread per connection, and one built as
// the service is, on one completion port with as many I/O threads as the
// service runs. The second is the floor the targets are set against; the
// first shows what the port itself costs (under Wine about 1.4 times).
//
//   pipe_bench.exe [--quick]
//
// Targets: median round trip within 1.1 times the completion-port floor;
// with 64 clients at least 0.95 times its requests per second; no ERROR_PIPE_BUSY in a
// burst of 64 simultaneous single opens; at most 16 KiB of working set per
// idle connection with 1,000 open; the p99 round trip of 8 busy clients with
// those 1,000 open within 2 times their p99 without them; the service's
// threads unchanged by the crowd (within 16); idle wake-ups a minute, with
// nothing connected no more than a bare waiting Wine process's, and with
// 1,000 idle connections at most one per connection per 30 s deadline. Exits
// 1 when a target is missed, naming it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/own_executable_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "base/write_in_pieces.h"
#include "client/pipe_client_win.h"
#include "common/process_probes_win.h"
#include "common/spread.h"
#include "common/verdicts.h"
#include "support/child_process_win.h"
#include "support/win_test_files.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kEchoServerFlag[] = L"--echo-server";
constexpr char kEchoPipe[] = R"(\\.\pipe\brimlox-bench-echo)";
constexpr wchar_t kPortEchoServerFlag[] = L"--port-echo-server";
constexpr char kPortEchoPipe[] = R"(\\.\pipe\brimlox-bench-port-echo)";
constexpr double kRoundTripTarget = 1.1;
constexpr double kPerConnectionTargetKiB = 16.0;
constexpr int kIdleConnections = 1000;
constexpr double kThroughputTarget = 0.95;
constexpr int kBusyClients = 8;
constexpr double kBusyP99Target = 2.0;  // with the crowd, over without it
constexpr int kThreadBound = 16;
constexpr int kBurstClients = 64;
constexpr int kBursts = 5;
constexpr wchar_t kWaitForeverFlag[] = L"--wait-forever";
// A connection's line deadline passes at most once a deadline: so many wakes
// a minute per idle connection at the most.
constexpr double kCrowdWakesPerConnectionMinute = 60.0 / 30.0;

// ------------------------------------------------------------ echo server

// Serves one client: reads what arrives and writes back every complete line,
// with overlapped I/O as the service does, and nothing else.
void echoConnection(UniqueFileHandle pipe) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::string pending;
    char buffer[4096];
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD got = 0;
        if (!::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return;
        if (!::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE)) return;
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            OVERLAPPED write{};
            write.hEvent = event.get();
            DWORD put = 0;
            if (!::WriteFile(pipe.get(), pending.data(), static_cast<DWORD>(end + 1), nullptr, &write) &&
                ::GetLastError() != ERROR_IO_PENDING)
                return;
            if (!::GetOverlappedResult(pipe.get(), &write, &put, TRUE)) return;
            pending.erase(0, end + 1);
        }
    }
}

// A client's thread, joined once its client has gone.
struct EchoThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// The server runs until the benchmark ends its process.
int runEchoServer() {
    const std::wstring name = toWide(kEchoPipe);
    UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<EchoThread> clients;
    for (;;) {
        UniqueFileHandle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                                 PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
        if (!pipe) return 1;
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected.get();
        DWORD unused = 0;
        if (!::ConnectNamedPipe(pipe.get(), &overlapped)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_IO_PENDING) {
                if (!::GetOverlappedResult(pipe.get(), &overlapped, &unused, TRUE)) continue;
            } else if (code != ERROR_PIPE_CONNECTED) {
                continue;
            }
        }
        std::erase_if(clients, [](EchoThread& client) {
            if (!client.done->load()) return false;
            client.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        clients.push_back({std::thread([done, client = std::move(pipe)]() mutable {
                               echoConnection(std::move(client));
                               done->store(true);
                           }),
                           done});
    }
}

// ------------------------------------------------------------ completion-port echo server

// The same echo on one completion port: every connect, read and write
// overlapped, an operation done at once skipping the port (as the service's
// do), a fixed set of threads whatever the number of clients.
struct PortEchoConnection;

struct PortEchoOperation {
    enum class Kind { Connect, Read, Write };
    OVERLAPPED overlapped{};
    Kind kind = Kind::Read;
    PortEchoConnection* owner = nullptr;
};

struct PortEchoConnection {
    UniqueFileHandle pipe;
    PortEchoOperation connect{{}, PortEchoOperation::Kind::Connect, this};
    PortEchoOperation read{{}, PortEchoOperation::Kind::Read, this};
    PortEchoOperation write{{}, PortEchoOperation::Kind::Write, this};
    char buffer[2048];
    std::string pending;  // read, not yet echoed
    std::string out;      // complete lines being written back
    std::size_t written = 0;
};

class PortEchoServer {
public:
    static constexpr int kWaitingInstances = 16;

    int run() {
        const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(threads)));
        if (!port_) return 1;
        for (int i = 0; i < kWaitingInstances; ++i)
            if (!listen()) return 1;
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this] { serve(); });
        // The parent ends this process; the threads never return.
        for (std::thread& worker : workers) worker.join();
        return 0;
    }

private:
    bool listen() {
        auto connection = std::make_unique<PortEchoConnection>();
        connection->pipe.reset(::CreateNamedPipeW(
            toWide(kPortEchoPipe).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
        if (!connection->pipe) return false;
        if (::CreateIoCompletionPort(connection->pipe.get(), port_.get(), 0, 0) == nullptr) return false;
        ::SetFileCompletionNotificationModes(connection->pipe.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
        PortEchoConnection* waiting = connection.release();  // the port's until its connect ends
        if (::ConnectNamedPipe(waiting->pipe.get(), &waiting->connect.overlapped)) return connected(waiting);
        const DWORD code = ::GetLastError();
        if (code == ERROR_IO_PENDING) return true;
        if (code == ERROR_PIPE_CONNECTED) return connected(waiting);
        std::unique_ptr<PortEchoConnection>{waiting};
        return false;
    }

    bool connected(PortEchoConnection* connection) {
        startRead(connection);
        return listen();
    }

    void close(PortEchoConnection* connection) { std::unique_ptr<PortEchoConnection>{connection}; }

    void startRead(PortEchoConnection* connection) {
        for (;;) {
            connection->read.overlapped = OVERLAPPED{};
            DWORD got = 0;
            if (::ReadFile(connection->pipe.get(), connection->buffer, sizeof connection->buffer, nullptr,
                           &connection->read.overlapped)) {
                ::GetOverlappedResult(connection->pipe.get(), &connection->read.overlapped, &got, FALSE);
                if (!took(connection, got)) return;
                continue;
            }
            if (::GetLastError() != ERROR_IO_PENDING) return close(connection);
            return;
        }
    }

    // False when a write now owns the connection.
    bool took(PortEchoConnection* connection, DWORD got) {
        connection->pending.append(connection->buffer, got);
        const std::size_t last = connection->pending.rfind('\n');
        if (last == std::string::npos) return true;
        connection->out.assign(connection->pending, 0, last + 1);
        connection->pending.erase(0, last + 1);
        connection->written = 0;
        startWrite(connection);
        return false;
    }

    void startWrite(PortEchoConnection* connection) {
        for (;;) {
            connection->write.overlapped = OVERLAPPED{};
            DWORD put = 0;
            // In pieces, as the service writes: a write of more than 64 KiB
            // can end the writer under Wine (base/write_in_pieces.h).
            const std::size_t piece = std::min(connection->out.size() - connection->written, kLargestPipeWrite);
            if (::WriteFile(connection->pipe.get(), connection->out.data() + connection->written,
                            static_cast<DWORD>(piece), nullptr, &connection->write.overlapped)) {
                ::GetOverlappedResult(connection->pipe.get(), &connection->write.overlapped, &put, FALSE);
                connection->written += put;
                if (connection->written < connection->out.size()) continue;
                return startRead(connection);
            }
            if (::GetLastError() != ERROR_IO_PENDING) return close(connection);
            return;
        }
    }

    void serve() {
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL done = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
            if (overlapped == nullptr) continue;
            PortEchoOperation& operation = *CONTAINING_RECORD(overlapped, PortEchoOperation, overlapped);
            PortEchoConnection* connection = operation.owner;
            switch (operation.kind) {
            case PortEchoOperation::Kind::Connect:
                if (!done) {
                    close(connection);
                    listen();
                } else {
                    connected(connection);
                }
                break;
            case PortEchoOperation::Kind::Read:
                if (!done) {
                    close(connection);
                } else if (took(connection, bytes)) {
                    startRead(connection);
                }
                break;
            case PortEchoOperation::Kind::Write:
                if (!done) {
                    close(connection);
                    break;
                }
                connection->written += bytes;
                if (connection->written < connection->out.size())
                    startWrite(connection);
                else
                    startRead(connection);
                break;
            }
        }
    }

    UniqueHandle port_;
};

int runPortEchoServer() { return PortEchoServer().run(); }

// ------------------------------------------------------------ child processes

// A child whose console lines are captured and left unread: the service
// prints nothing for the requests measured here, the echo servers nothing
// at all. Ended, if it still runs, when it goes out of scope.
std::optional<testsupport::ChildProcess> startChild(const std::string& program, const std::vector<std::string>& args) {
    Result<testsupport::ChildProcess> child = testsupport::ChildProcess::start(program, args);
    if (child.failed()) {
        std::printf("cannot start %s: %s\n", program.c_str(), child.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*child);
}

std::string ownPath() {
    Result<std::wstring> path = ownExecutablePath();
    return path.ok() ? fromWide(*path) : std::string();
}

// ------------------------------------------------------------ measurements

std::string requestLine(const char* command) {
    return R"({"command":")" + std::string(command) + R"(","timestamp":)" +
           std::to_string(SystemClock().wallSecondsNow()) + "}";
}

using bench::Spread;
using bench::spreadOf;

// One kind of request on a connection of its own.
struct Probe {
    std::string pipe;
    std::string line;
    std::optional<PipeClient> client;
    std::vector<double> samplesUs;

    bool connect() {
        Result<PipeClient> opened = PipeClient::connectWhenReady(pipe, ExpectedServer::SameUser, 20s);
        if (opened.failed()) {
            std::printf("cannot connect to %s: %s\n", pipe.c_str(), opened.error().message().c_str());
            return false;
        }
        client.emplace(std::move(*opened));
        return true;
    }
    bool measureOnce(bool keep) {
        const auto start = Clock::now();
        Result<std::string> response = client->request(line, 10s);
        const auto took = Clock::now() - start;
        if (response.failed()) {
            std::printf("request to %s failed: %s\n", pipe.c_str(), response.error().message().c_str());
            return false;
        }
        if (keep) samplesUs.push_back(std::chrono::duration<double, std::micro>(took).count());
        return true;
    }
};

// The probes take turns in short runs, so that a machine whose load drifts
// during the run weighs on the floor and on the service alike. The first few
// requests of each run are not kept: they pay for switching from the other
// server's process, which one request at a time would charge to whichever
// probe happens to follow the echo server.
bool roundTrips(std::vector<Probe>& probes, int count) {
    constexpr int kWarmUp = 100;
    constexpr int kRun = 50;
    constexpr int kSwitchCost = 5;
    for (Probe& probe : probes)
        if (!probe.connect()) return false;
    for (Probe& probe : probes)
        for (int i = 0; i < kWarmUp; ++i)
            if (!probe.measureOnce(false)) return false;
    const int runs = (count + kRun - kSwitchCost - 1) / (kRun - kSwitchCost);
    for (int run = 0; run < runs; ++run)
        for (Probe& probe : probes)
            for (int i = 0; i < kRun; ++i)
                if (!probe.measureOnce(i >= kSwitchCost)) return false;
    return true;
}

// Requests per second that `clients` connections, each sending its next
// line as soon as the last was answered, get from the server at `pipe`.
// Counted only once every client has connected.
double requestsPerSecond(const std::string& pipe, const std::string& line, int clients,
                         std::chrono::milliseconds duration) {
    std::atomic<long long> answered{0};
    std::atomic<int> connected{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int c = 0; c < clients; ++c) {
        workers.emplace_back([&] {
            Result<PipeClient> client = PipeClient::connectWhenReady(pipe, ExpectedServer::SameUser, 30s);
            if (client.failed()) {
                std::printf("cannot connect to %s: %s\n", pipe.c_str(), client.error().message().c_str());
                return;
            }
            connected.fetch_add(1);
            while (!stop.load()) {
                if (client->request(line, 10s).failed()) return;
                answered.fetch_add(1);
            }
        });
    }
    const auto giveUp = Clock::now() + 30s;
    while (connected.load() < clients && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // every client past its first request
    const long long before = answered.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const long long after = answered.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread& worker : workers) worker.join();
    return static_cast<double>(after - before) / seconds;
}

// How many of `clients` opens made at the same moment fail with
// ERROR_PIPE_BUSY, each made once with a plain CreateFileW and no
// WaitNamedPipeW, as many clients do. Other failures are counted apart.
struct BurstOutcome {
    int busy = 0;
    int otherFailures = 0;
};

BurstOutcome openBurst(int clients) {
    const std::wstring path = toWide(kPipeName);
    std::atomic<int> busy{0};
    std::atomic<int> other{0};
    UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> ready{0};
    std::vector<UniqueFileHandle> opened(clients);
    std::vector<std::thread> openers;
    for (int c = 0; c < clients; ++c) {
        openers.emplace_back([&, c] {
            ready.fetch_add(1);
            ::WaitForSingleObject(go.get(), INFINITE);
            opened[c].reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr));
            if (opened[c]) return;
            if (::GetLastError() == ERROR_PIPE_BUSY)
                busy.fetch_add(1);
            else
                other.fetch_add(1);
        });
    }
    while (ready.load() < clients) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // every opener waiting on the event
    ::SetEvent(go.get());
    for (std::thread& opener : openers) opener.join();
    return {busy.load(), other.load()};
}

// The p99 round trip of `clients` connections each asking again as soon as
// it is answered, over `duration`, every request counted.
double busyP99Us(const std::string& line, int clients, std::chrono::milliseconds duration) {
    std::vector<std::vector<double>> samples(clients);
    std::vector<std::thread> workers;
    const auto end = Clock::now() + duration;
    for (int c = 0; c < clients; ++c) {
        workers.emplace_back([&, c] {
            Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 30s);
            if (client.failed()) return;
            while (Clock::now() < end) {
                const auto start = Clock::now();
                if (client->request(line, 30s).failed()) return;
                samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::vector<double> all;
    for (const std::vector<double>& some : samples) all.insert(all.end(), some.begin(), some.end());
    return spreadOf(std::move(all)).p99;
}

// ------------------------------------------------------------ wake-ups

// The Linux process of a child, by its program and its one argument.
std::optional<int> linuxProcessOf(const std::string& program, const std::string& argument) {
    return bench::linuxProcessWith({program, argument});
}

// Waits until the pipe has an instance, without connecting to it: a wait
// for a pipe that does not exist yet fails at once, so it is asked again.
bool waitForPipe(const std::string& pipe, std::chrono::seconds patience) {
    const auto giveUp = Clock::now() + patience;
    while (!::WaitNamedPipeW(toWide(pipe).c_str(), 1000)) {
        if (Clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Wake-ups a minute of each process, counted over the same window.
std::vector<double> wakeUpsAMinute(const std::vector<std::optional<int>>& processes, std::chrono::seconds window) {
    auto counts = [&] {
        std::vector<std::optional<long long>> now;
        for (const std::optional<int>& process : processes)
            now.push_back(process ? bench::voluntaryWakeUps(*process) : std::nullopt);
        return now;
    };
    const std::vector<std::optional<long long>> before = counts();
    std::this_thread::sleep_for(window);
    const std::vector<std::optional<long long>> after = counts();
    std::vector<double> rates;
    const double minutes = std::chrono::duration<double>(window) / 1min;
    for (std::size_t i = 0; i < processes.size(); ++i)
        rates.push_back(before[i] && after[i] ? static_cast<double>(*after[i] - *before[i]) / minutes : -1);
    return rates;
}

int runBenchmark(bool quick) {
    const int samples = quick ? 500 : 5000;
    const auto window = quick ? 1000ms : 3000ms;

    const std::optional<testsupport::ChildProcess> echo = startChild(ownPath(), {fromWide(kEchoServerFlag)});
    const std::optional<testsupport::ChildProcess> portEcho = startChild(ownPath(), {fromWide(kPortEchoServerFlag)});
    const std::optional<testsupport::ChildProcess> service =
        startChild(testsupport::windowsPathOfBuildFile(BRIMLOX_SERVICE_EXE), {"debug"});
    const std::optional<testsupport::ChildProcess> bare = startChild(ownPath(), {fromWide(kWaitForeverFlag)});
    if (!echo || !portEcho || !service || !bare) return 1;

    bench::Verdicts targets;
    // Before anything connects: with no client and no core the service
    // should sleep as the bare process does.
    const auto wakeWindow = quick ? 10s : 30s;
    if (!waitForPipe(std::string(kPipeName), 30s)) std::printf("the service's pipe did not appear\n");
    const std::vector<std::optional<int>> sleepers{
        linuxProcessOf(testsupport::windowsPathOfBuildFile(BRIMLOX_SERVICE_EXE), "debug"),
        linuxProcessOf(ownPath(), fromWide(kWaitForeverFlag))};
    const std::vector<double> quiet = wakeUpsAMinute(sleepers, wakeWindow);
    const std::string version = requestLine("get_version");
    const std::string status = requestLine("get_status");
    // The echo servers answer the same bytes as were sent: a line of the
    // response's length makes the floors move as many bytes as the service does.
    const std::string echoLine(
        std::string(
            R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})")
            .size(),
        'x');

    std::vector<Probe> probes;
    probes.push_back(Probe{kPortEchoPipe, echoLine, {}, {}});
    probes.push_back(Probe{kEchoPipe, echoLine, {}, {}});
    probes.push_back(Probe{std::string(kPipeName), version, {}, {}});
    probes.push_back(Probe{std::string(kPipeName), status, {}, {}});
    if (!roundTrips(probes, samples)) return 1;
    const Spread floor = spreadOf(probes[0].samplesUs);
    const Spread threadFloor = spreadOf(probes[1].samplesUs);
    const Spread versionTrip = spreadOf(probes[2].samplesUs);
    const Spread statusTrip = spreadOf(probes[3].samplesUs);
    probes.clear();

    std::printf("round trip (%d samples each)        median us    p99 us   / port floor  / thread floor\n", samples);
    auto tripLine = [&](const char* name, const Spread& trip) {
        std::printf("  %-32s%9.1f %9.1f   %8.2f    %8.2f\n", name, trip.median, trip.p99, trip.median / floor.median,
                    trip.median / threadFloor.median);
    };
    tripLine("completion-port echo floor", floor);
    tripLine("thread-per-connection echo", threadFloor);
    tripLine("get_version", versionTrip);
    tripLine("get_status", statusTrip);
    std::printf("  target: median within %.1f x port floor: get_version %s, ", kRoundTripTarget,
                targets.check(versionTrip.median <= kRoundTripTarget * floor.median, "get_version round trip"));
    std::printf("get_status %s\n",
                targets.check(statusTrip.median <= kRoundTripTarget * floor.median, "get_status round trip"));

    std::printf("throughput of get_version\n");
    double serviceAt64 = 0;
    for (int clients : {1, 8, 64}) {
        const double rate = requestsPerSecond(std::string(kPipeName), version, clients, window);
        if (clients == 64) serviceAt64 = rate;
        std::printf("  %2d client(s)                     %9.0f requests/s\n", clients, rate);
    }
    const double portEchoAt64 = requestsPerSecond(kPortEchoPipe, echoLine, 64, window);
    const double echoAt64 = requestsPerSecond(kEchoPipe, echoLine, 64, window);
    std::printf("  port floor, 64 clients            %9.0f requests/s\n", portEchoAt64);
    std::printf("  thread floor, 64 clients          %9.0f requests/s\n", echoAt64);
    const double throughputRatio = serviceAt64 / portEchoAt64;
    std::printf("  64 clients, service / port floor  %9.2f           target >= %.2f: %s\n", throughputRatio,
                kThroughputTarget, targets.check(throughputRatio >= kThroughputTarget, "64-client throughput"));
    std::printf("  64 clients, service / thread floor%9.2f\n", serviceAt64 / echoAt64);

    std::this_thread::sleep_for(500ms);  // connection tasks of the runs above end
    std::printf("bursts of %d simultaneous single opens (CreateFileW, no WaitNamedPipeW)\n", kBurstClients);
    int busyTotal = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        const BurstOutcome outcome = openBurst(kBurstClients);
        busyTotal += outcome.busy;
        std::printf("  burst %d                           %9d ERROR_PIPE_BUSY", burst + 1, outcome.busy);
        if (outcome.otherFailures > 0) std::printf(", %d other failures", outcome.otherFailures);
        std::printf("\n");
        std::this_thread::sleep_for(500ms);  // the burst's connections end and their instances are replaced
    }
    std::printf("  ERROR_PIPE_BUSY in all %d bursts  %9d           target 0: %s\n", kBursts, busyTotal,
                targets.check(busyTotal == 0, "no ERROR_PIPE_BUSY in bursts"));

    // Connections of the runs above have ended once only the waiting
    // instances are left; the service's figures are taken from here.
    const double busyAlone = busyP99Us(version, kBusyClients, window);
    const int threadsIdle = bench::threadsOf(service->processId());
    const double idle = bench::workingSetKiB(service->process());
    std::vector<PipeClient> open;
    const auto opening = Clock::now();
    for (int i = 0; i < kIdleConnections; ++i) {
        Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 30s);
        if (client.failed()) {
            std::printf("connection %d failed: %s\n", i, client.error().message().c_str());
            break;
        }
        // One answered request proves the connection is served and waits.
        if (client->request(version, 10s).failed()) break;
        open.push_back(std::move(*client));
    }
    const double openingSeconds = std::chrono::duration<double>(Clock::now() - opening).count();
    const double loaded = bench::workingSetKiB(service->process());
    const int threadsLoaded = bench::threadsOf(service->processId());
    const double busyBesideCrowd = busyP99Us(version, kBusyClients, window);
    // Short enough to end before the first of the crowd reaches its deadline.
    const std::vector<double> crowded = wakeUpsAMinute(sleepers, quick ? 5s : 10s);
    const double perConnection = (loaded - idle) / static_cast<double>(open.size());
    std::printf("memory and threads of the service\n");
    std::printf("  idle                              %9.0f KiB   %d threads\n", idle, threadsIdle);
    std::printf("  with %4zu idle connections        %9.0f KiB   %d threads (opened in %.1f s)\n", open.size(), loaded,
                threadsLoaded, openingSeconds);
    std::printf("  per idle connection               %9.1f KiB   target <= %.0f KiB: %s\n", perConnection,
                kPerConnectionTargetKiB,
                targets.check(open.size() == kIdleConnections && perConnection <= kPerConnectionTargetKiB,
                              "memory per idle connection"));
    std::printf("  threads added by the crowd        %9d       target <= %d: %s\n", threadsLoaded - threadsIdle,
                kThreadBound, targets.check(threadsLoaded - threadsIdle <= kThreadBound, "thread bound"));
    std::printf("%d busy get_version clients          p99 us\n", kBusyClients);
    std::printf("  alone                             %9.1f\n", busyAlone);
    std::printf("  beside %4zu idle connections      %9.1f   %6.2f x   target <= %.0f x: %s\n", open.size(),
                busyBesideCrowd, busyBesideCrowd / busyAlone, kBusyP99Target,
                targets.check(busyBesideCrowd <= kBusyP99Target * busyAlone, "busy p99 beside the crowd"));
    std::printf("idle wake-ups a minute (voluntary context switches of every thread; Linux processes %d and %d)\n",
                sleepers[0].value_or(-1), sleepers[1].value_or(-1));
    std::printf("  bare waiting Wine process         %9.0f\n", quiet[1]);
    std::printf("  service, nothing connected        %9.0f       target <= bare: %s\n", quiet[0],
                targets.check(quiet[0] >= 0 && quiet[1] >= 0 && quiet[0] <= quiet[1], "idle wake-ups"));
    const double crowdLimit = kCrowdWakesPerConnectionMinute * static_cast<double>(open.size());
    std::printf("  bare, meanwhile                   %9.0f\n", crowded[1]);
    std::printf("  service, %4zu idle connections   %9.0f       target <= %.0f: %s\n", open.size(), crowded[0],
                crowdLimit, targets.check(crowded[0] >= 0 && crowded[0] <= crowdLimit, "wake-ups beside the crowd"));
    open.clear();
    return targets.finish();
}

}  // namespace
}  // namespace brimlox

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wstring(argv[1]) == brimlox::kEchoServerFlag) return brimlox::runEchoServer();
    if (argc > 1 && std::wstring(argv[1]) == brimlox::kPortEchoServerFlag) return brimlox::runPortEchoServer();
    if (argc > 1 && std::wstring(argv[1]) == brimlox::kWaitForeverFlag) {
        ::Sleep(INFINITE);  // the floor of idle wake-ups: a process that only waits
        return 0;
    }
    const bool quick = argc > 1 && std::wstring(argv[1]) == L"--quick";
    return brimlox::runBenchmark(quick);
}
