// The core floods its output while clients keep asking get_version, in one
// process that holds the service's parts as service mode wires them: the
// core manager and its relays, the process-wide log with its ring, the event
// log's budget for the core's lines in front of a sink that counts the
// records it would write, and the pipe server. It prints the lines a second
// the relay takes from the core, the event records written and held back,
// the clients' round trip (p99 beside the idle figure; target at most 2x)
// and the process's working set before, at its peak and after (the ring
// bounds what the flood can add). With a line length, the core prints lines
// of that many bytes instead, which the relay hands on in pieces: it then
// shows the event log's budget in bytes, and the run fails when the core's
// text in the event records is more than the budget allows for the run's
// length. It exits 1 naming a missed target.
//
//   flood_bench.exe [lines] [clients] [idle seconds] [line bytes]
//       (default 100000 8 3, lines of about 60 bytes; for long lines, for
//       example: flood_bench.exe 1500 8 3 200000)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_limits.h"
#include "base/log_sink.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "client/pipe_client_win.h"
#include "common/process_probes_win.h"
#include "common/spread.h"
#include "common/test_core_path_win.h"
#include "common/verdicts.h"
#include "core/console_interrupt_win.h"
#include "core/core_manager.h"
#include "core/output_relay.h"
#include "pipe/pipe_server_win.h"
#include "protocol/records.h"
#include "service/core_line_budget.h"
#include "service/event_log_text.h"
#include "support/counting_core_platform_win.h"
#include "support/own_account_win.h"
#include "support/test_pipe_name_win.h"
#include "support/win_test_files.h"

namespace {

using namespace brimlox;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A short line of the kind a proxy core prints for each connection.
constexpr std::string_view kFloodText = "level=info msg=[TCP] 198.18.0.1:50000 --> example.com:443";
constexpr long kDefaultLines = 100000;
constexpr int kDefaultClients = 8;
constexpr int kDefaultIdleSeconds = 3;
// The longest the flood may take before the run gives up on it.
constexpr auto kFloodPatience = 600s;
constexpr std::string_view kReportTail = " lines of the core's output were not written to the event log";
// The longest line the script file carries to the test core here.
constexpr long kLongestFloodLine = 16 * 1024 * 1024;

// A long line of a core: its usual words, then as much of a hexadecimal dump
// as makes `bytes` in all.
std::string longLine(std::size_t bytes) {
    std::string line = "level=debug msg=[DNS] answer ";
    while (line.size() < bytes) line += "0123456789abcdef";
    line.resize(bytes);
    return line;
}

// What the event log would receive: records of the core's lines, the reports
// of lines held back (and the counts they carry), the service's own lines.
class CountingEventLog final : public LogSink {
public:
    void write(LogLevel level, LogSource source, std::string_view message) override {
        if (source != LogSource::Service) {
            ++coreRecords_;
            eventRecords_ += static_cast<long>(eventLogInsertionStrings(message).size());
            textBytes_ += message.size();
            return;
        }
        const std::size_t tail = level == LogLevel::Info ? message.find(kReportTail) : std::string_view::npos;
        if (tail == std::string_view::npos) {
            ++serviceRecords_;
            return;
        }
        std::uint64_t count = 0;
        for (const char c : message.substr(0, tail))
            if (c >= '0' && c <= '9') count = count * 10 + static_cast<std::uint64_t>(c - '0');
        ++reports_;
        heldBack_ += count;
    }
    void close() override {}

    std::atomic<long> coreRecords_{0};  // the core's lines (or pieces of a long one) written
    // The event records those make, a long one split, and the bytes of their text.
    std::atomic<long> eventRecords_{0};
    std::atomic<std::uint64_t> textBytes_{0};
    std::atomic<long> reports_{0};
    std::atomic<std::uint64_t> heldBack_{0};
    std::atomic<long> serviceRecords_{0};
};

// In front of the budget: counts every line the relays take from the core
// and notes when the first and the last expected one came.
class RelayMeter final : public LogSink {
public:
    RelayMeter(LogSink& inner, long expected) : inner_(inner), expected_(expected) {}

    void write(LogLevel level, LogSource source, std::string_view message) override {
        if (source != LogSource::Service) {
            const long count = ++lines_;
            if (count == 1) first_ = Steady::now();
            if (count == expected_) {
                last_ = Steady::now();
                allRelayed_ = true;
            }
        }
        inner_.write(level, source, message);
    }
    void close() override { inner_.close(); }
    void runStarted() override { inner_.runStarted(); }
    void runEnded() override {
        inner_.runEnded();
        ended_ = true;
    }

    long lines() const { return lines_.load(); }
    bool allRelayed() const { return allRelayed_.load(); }
    bool ended() const { return ended_.load(); }
    // Lines a second from the first to the last expected; read once all came.
    double rate() const {
        const double seconds = std::chrono::duration<double>(last_ - first_).count();
        return seconds > 0 ? (expected_ - 1) / seconds : 0;
    }

private:
    LogSink& inner_;
    const long expected_;
    std::atomic<long> lines_{0};
    std::atomic<bool> allRelayed_{false};
    std::atomic<bool> ended_{false};
    Steady::time_point first_{}, last_{};  // written by the stdout relay, read after allRelayed_
};

// Which part of the run a client's round trip belongs to: before the start,
// while the relays take the flood (from its first line to its last), or
// neither (the start's own steps, the run's end).
enum class Phase { Idle, Starting, Done };

struct ClientSamples {
    std::vector<double> idle, flood;  // milliseconds
    long failures = 0;
};

// One client: get_version without pause on its own connection, each round
// trip filed under the part of the run it began in, until the run is done.
void askVersions(const std::string& pipe, const std::atomic<Phase>& phase, const RelayMeter& meter,
                 ClientSamples& samples) {
    Result<PipeClient> client = PipeClient::connect(pipe, ExpectedServer::SameUser);
    if (client.failed()) {
        ++samples.failures;
        return;
    }
    SystemClock clock;
    for (Phase now = phase.load(); now != Phase::Done; now = phase.load()) {
        const bool flooding = meter.lines() > 0 && !meter.allRelayed();
        const std::string line =
            R"({"command":"get_version","timestamp":)" + std::to_string(clock.wallSecondsNow()) + "}";
        const Steady::time_point sent = Steady::now();
        const Result<std::string> answer = client->request(line, 10s);
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - sent).count();
        if (answer.failed() || answer->find(R"("success":true)") == std::string::npos) {
            ++samples.failures;
            continue;
        }
        if (now == Phase::Idle) samples.idle.push_back(ms);
        if (flooding) samples.flood.push_back(ms);
    }
}

// Samples this process's working set every 50 ms until stopped; keeps the peak.
class PeakWatch {
public:
    PeakWatch()
        : thread_([this] {
              while (!stop_.load()) {
                  const double now = bench::workingSetKiB(::GetCurrentProcess());
                  if (now > peak_.load()) peak_ = now;
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~PeakWatch() { stop(); }
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds patience) {
    const Steady::time_point deadline = Steady::now() + patience;
    while (!done()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The text of the last of the core's standard-output lines that get_log
// answers, after following its pages (the relays' "reader exited" lines and
// the exit line come after it).
std::string lastLoggedLine(const std::string& pipe) {
    Result<PipeClient> client = PipeClient::connect(pipe, ExpectedServer::SameUser);
    if (client.failed()) return "(cannot connect: " + client.error().message() + ")";
    SystemClock clock;
    std::uint64_t after = 0;
    std::string last;
    for (int page = 0; page < 100; ++page) {
        const std::string line = R"({"command":"get_log","timestamp":)" + std::to_string(clock.wallSecondsNow()) +
                                 R"(,"payload":{"after":)" + std::to_string(after) + "}}";
        const Result<std::string> answer = client->request(line, 10s);
        if (answer.failed()) return "(no answer: " + answer.error().message() + ")";
        const Result<Response> response = decodeResponse(*answer);
        if (response.failed() || !response->success) return "(refused: " + *answer + ")";
        const Result<LogPage> decoded = decodeLogPage(response->data);
        if (decoded.failed()) return "(not a page: " + decoded.error().message() + ")";
        if (decoded->lines.empty()) break;
        for (const LoggedLine& kept : decoded->lines)
            if (kept.text.starts_with("[Clash] ")) last = kept.text;
        after = decoded->next;
    }
    return last;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const auto helperExit = runAsConsoleInterruptHelper()) return static_cast<int>(*helperExit);
    const long lines = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : kDefaultLines;
    const int clients = argc > 2 ? static_cast<int>(std::wcstol(argv[2], nullptr, 10)) : kDefaultClients;
    const int idleSeconds = argc > 3 ? static_cast<int>(std::wcstol(argv[3], nullptr, 10)) : kDefaultIdleSeconds;
    const long lineBytes = argc > 4 ? std::wcstol(argv[4], nullptr, 10) : 0;
    if (lines < 1 || clients < 1 || idleSeconds < 1 || lineBytes < 0 || lineBytes > kLongestFloodLine) {
        std::fprintf(stderr, "usage: flood_bench.exe [lines] [clients] [idle seconds] [line bytes]\n");
        return 2;
    }
    const std::string floodText =
        lineBytes > 0 ? longLine(static_cast<std::size_t>(lineBytes)) : std::string(kFloodText);
    // The relay hands a long line on in pieces of at most kCoreLineLimit bytes.
    const long piecesALine = static_cast<long>((floodText.size() + kCoreLineLimit - 1) / kCoreLineLimit);
    const long expectedPieces = (lines - 1) * piecesALine + 1;
    const std::string directory =
        testsupport::temporaryDirectory() + "\\brimlox flood bench " + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryW(toWide(directory).c_str(), nullptr);
    const std::string core = directory + "\\flood_bench_core.exe";
    const std::string script = directory + "\\flood.txt";
    const std::string lastLine = "the core's last line";
    if (!::CopyFileW(toWide(bench::testCorePath()).c_str(), toWide(core).c_str(), FALSE) ||
        !testsupport::writeWholeFile(script, "flood " + std::to_string(lines - 1) + " " + floodText + "\nout " +
                                                 lastLine + "\nsleep 500\nexit 0\n")) {
        std::fprintf(stderr, "cannot prepare %s\n", directory.c_str());
        return 1;
    }

    const double workingSetBefore = bench::workingSetKiB(::GetCurrentProcess());
    ServiceLog log;
    CountingEventLog events;
    SystemClock clock;
    EventLogBudgetSink budget(events, clock);
    RelayMeter meter(budget, expectedPieces);
    log.install(&meter);
    testsupport::CountingCorePlatform platform;
    std::unique_ptr<PipeServer> server;
    {
        CoreManager manager(platform, log, clock);
        PipeServerOptions options;
        options.history = &log.history();
        const std::string pipe = testsupport::uniqueTestPipeName("flood-bench");
        Result<std::unique_ptr<PipeServer>> started = PipeServer::start(pipe, log, manager, options);
        if (started.failed()) {
            std::fprintf(stderr, "cannot serve %s: %s\n", pipe.c_str(), started.error().message().c_str());
            return 1;
        }
        server = std::move(*started);
        const long recordsBeforeFlood = events.serviceRecords_.load();

        std::atomic<Phase> phase{Phase::Idle};
        std::vector<ClientSamples> samples(static_cast<std::size_t>(clients));
        std::vector<std::thread> askers;
        for (ClientSamples& mine : samples) askers.emplace_back([&] { askVersions(pipe, phase, meter, mine); });
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));

        PeakWatch peak;
        phase = Phase::Starting;
        const Steady::time_point startedAt = Steady::now();
        const StatusResult start = manager.start(core, directory, script, testsupport::ownAccountSid());
        const bool relayed = start.success() && waitFor([&] { return meter.allRelayed(); }, kFloodPatience);
        phase = Phase::Done;
        for (std::thread& asker : askers) asker.join();
        const bool ended = waitFor([&] { return meter.ended(); }, 30s);
        const double ranSeconds = std::chrono::duration<double>(Steady::now() - startedAt).count();
        const double peakKiB = peak.stop();
        const std::string lastKept = lastLoggedLine(pipe);
        (void)manager.stop();
        (void)waitFor([&] { return platform.counts().liveTasks == 0; }, 30s);
        server->stop();
        const double workingSetAfter = bench::workingSetKiB(::GetCurrentProcess());

        std::vector<double> idle, flood;
        long failures = 0;
        for (const ClientSamples& mine : samples) {
            idle.insert(idle.end(), mine.idle.begin(), mine.idle.end());
            flood.insert(flood.end(), mine.flood.begin(), mine.flood.end());
            failures += mine.failures;
        }
        const bench::Spread idleSpread = bench::spreadOf(idle);
        const bench::Spread floodSpread = bench::spreadOf(flood);

        bench::Verdicts verdicts;
        std::printf(
            "core lines:             %ld of %zu bytes or so (%ld piece(s) each), %d clients asking get_version\n",
            lines, floodText.size() + 9, piecesALine, clients);
        if (!start.success()) std::printf("start failed:           %s\n", start.error().c_str());
        std::printf("relayed from the core:  %ld lines (or pieces of long ones), %.0f a second%s\n", meter.lines(),
                    relayed ? meter.rate() : 0.0, relayed ? "" : " (not all came)");
        std::printf(
            "event records written:  %ld of the core's lines, %ld reports of lines held back, %ld of the "
            "service's own during the flood\n",
            events.coreRecords_.load(), events.reports_.load(), events.serviceRecords_.load() - recordsBeforeFlood);
        // Both streams' budgets, although only standard output floods: the
        // first part, a burst each and what they earn over the run.
        const double budgetBytes =
            static_cast<double>(kCoreBytesAlwaysWritten) +
            2.0 * (kCoreLineBurst + kCoreLinesPerSecond * ranSeconds) * static_cast<double>(kCoreBytesPerToken);
        std::printf(
            "event log text:         %llu bytes of the core's in %ld records; the budget for the run's %.0f s: "
            "%.0f bytes: %s\n",
            static_cast<unsigned long long>(events.textBytes_.load()), events.eventRecords_.load(), ranSeconds,
            budgetBytes,
            verdicts.check(static_cast<double>(events.textBytes_.load()) <= budgetBytes,
                           "the core's text in the event log within the budget in bytes"));
        std::printf("held back:              %llu lines (reported: %s)\n",
                    static_cast<unsigned long long>(meter.lines() - events.coreRecords_.load()),
                    ended ? std::to_string(events.heldBack_.load()).c_str() : "the core's run had not ended");
        std::printf("round trip, idle:       median %.3f ms, p99 %.3f ms, worst %.3f ms (%zu round trips)\n",
                    idleSpread.median, idleSpread.p99, idleSpread.worst, idleSpread.count);
        std::printf("round trip, flood:      median %.3f ms, p99 %.3f ms, worst %.3f ms (%zu round trips)\n",
                    floodSpread.median, floodSpread.p99, floodSpread.worst, floodSpread.count);
        std::printf("flood p99 / idle p99:   %.2f (target at most 2.00): %s\n",
                    idleSpread.p99 > 0 ? floodSpread.p99 / idleSpread.p99 : 0.0,
                    verdicts.check(idleSpread.p99 > 0 && floodSpread.p99 <= 2 * idleSpread.p99,
                                   "the clients' p99 round trip during the flood at most twice the idle one"));
        std::printf("client failures:        %ld\n", failures);
        std::printf(
            "working set:            %.0f KiB before, %.0f KiB at peak, %.0f KiB after (this process: the "
            "service's parts and the clients; the ring keeps at most %zu lines, %zu KiB of text)\n",
            workingSetBefore, peakKiB, workingSetAfter, kLogHistoryLines, kLogHistoryBytes / 1024);
        std::printf("get_log's last line:    %s\n", lastKept.c_str());
        (void)verdicts.check(relayed, "every line relayed");
        (void)verdicts.check(lastKept == "[Clash] " + lastLine, "get_log returns the core's last line");
        (void)verdicts.check(
            ended && events.heldBack_.load() == static_cast<std::uint64_t>(meter.lines() - events.coreRecords_.load()),
            "the reports count every line held back");
        server.reset();
        log.install(nullptr);
        for (const char* name : {"\\flood_bench_core.exe", "\\flood.txt", "\\wintun.dll"})
            ::DeleteFileW(toWide(directory + name).c_str());
        ::RemoveDirectoryW(toWide(directory).c_str());
        return verdicts.finish();
    }
}
