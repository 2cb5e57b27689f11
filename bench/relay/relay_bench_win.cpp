// Has the test core write a flood of lines and measures lines per second
// twice in one run: through the core manager's real start and stdout relay
// into a counting log sink, and read raw from a plain pipe. The relay must
// keep up with the core: the target is at least 0.7 of the raw rate.
//
//   relay_bench.exe [lines]      (default 1000000)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "common/test_core_path_win.h"
#include "core/console_interrupt_win.h"
#include "core/core_manager.h"
#include "core/output_pipe_win.h"
#include "core/process_launch_win.h"
#include "support/counting_core_platform_win.h"
#include "support/own_account_win.h"
#include "support/win_test_files.h"

namespace {

using namespace brimlox;
using Clock = std::chrono::steady_clock;

// 73 characters, so 74 bytes a line with the newline, or 74 MB for the default million lines.
constexpr std::string_view kFloodText = "time=2026-12-16 level=info msg=[TCP] 198.18.0.1:50000 --> example.com:443";
constexpr long kDefaultLines = 1000000;
constexpr int kRounds = 5;

using testsupport::temporaryDirectory;

bool writeFile(const std::string& path, std::string_view bytes) { return testsupport::writeWholeFile(path, bytes); }

// Counts relayed standard-output lines and notes when the first and the
// expected last one arrived; everything else is dropped.
class CountingSink final : public LogSink {
public:
    explicit CountingSink(long expected) : expected_(expected) {}

    void close() override {}
    // The space after the closing bracket in the prefix matters: it keeps the reader's exit notice
    // from being counted as a relayed line. Messages at other levels are dropped before their text
    // is looked at.
    void write(LogLevel level, LogSource, std::string_view message) override {
        if (level != LogLevel::Info) return;
        if (message.rfind("[Clash] ", 0) == 0) {
            // The atomic increment returns the new count, so exactly one call sees 1 and one sees
            // the expected number. A surplus line cannot move the end time, but it makes the total
            // differ, which voids the run in throughRelay.
            const long count = ++lines_;
            if (count == 1) first_ = Clock::now();
            if (count == expected_) last_ = Clock::now();
        } else if (message == "[Clash stdout reader exited]") {
            readerExited_ = true;
        }
    }

    long lines() const { return lines_.load(); }
    bool readerExited() const { return readerExited_.load(); }
    // Meaningful only once the expected line has arrived. Before that last_ is still the clock's
    // zero point and the difference is negative, so callers compare lines() with the expected
    // count first.
    double seconds() const { return std::chrono::duration<double>(last_ - first_).count(); }

private:
    const long expected_;
    std::atomic<long> lines_{0};
    // Also publishes the two time points: the polling thread reads them only after it has seen
    // this flag set.
    std::atomic<bool> readerExited_{false};
    Clock::time_point first_{}, last_{};  // written by the one stdout relay, read after it ended
};

// One run's result. Zero seconds marks a run whose line count was wrong; its rate is then 0 and it
// can never become the best round.
struct Figures {
    long lines = 0;
    double seconds = 0;
    // The clock starts with the first arrival, so that line is not part of the timed work: 1000001
    // lines in 2 seconds give 500000 lines/s.
    double rate() const { return seconds > 0 ? (lines - 1) / seconds : 0; }
};

Figures throughRelay(const std::string& core, const std::string& directory, const std::string& script, long lines) {
    // Locals are destroyed in reverse order, so the manager goes before the platform, clock and
    // sink it was given. Keep it declared last.
    CountingSink sink(lines);
    SystemClock clock;
    testsupport::CountingCorePlatform platform;
    CoreManager manager(platform, sink, clock);
    const StatusResult started = manager.start(core, directory, script, testsupport::ownAccountSid());
    if (!started.success()) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        std::exit(1);
    }
    while (!sink.readerExited()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The platform and the sink must outlive the start's tasks.
    while (platform.counts().liveTasks != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The count is returned even when it is wrong, so the round's printout shows how many lines
    // got through.
    return {sink.lines(), sink.lines() == lines ? sink.seconds() : 0};
}

Figures readRaw(const std::string& core, const std::string& directory, const std::string& script, long lines) {
    UniqueHandle readEnd, writeEnd;
    // With null security attributes neither end is inheritable. Only the write end is then opened
    // to the child, which must not hold a copy of the read end.
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), nullptr, 65536) ||
        !::SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        std::fprintf(stderr, "pipe failed: %s\n", lastSystemError().message().c_str());
        std::exit(1);
    }
    Result<UniqueFileHandle> nullDevice = openNullInput();
    if (nullDevice.failed()) std::exit(1);
    // The quotes are needed because the directory name contains spaces. It ends in a process id,
    // so no trailing backslash can escape the closing quote.
    const std::string commandLine = "\"" + core + "\" -d \"" + directory + "\" -f \"" + script + "\"";
    Result<LaunchedProcess> launched =
        createProcessWithStandardHandles(toWide(core), toWide(commandLine), nullptr, toWide(directory),
                                         ChildStandardHandles{nullDevice->get(), writeEnd.get(), nullDevice->get()}, 0);
    // Must come before the read loop. ReadFile reports the end of the pipe only when every write
    // handle is closed, so a copy left open here would keep the loop waiting after the core has
    // exited.
    writeEnd.reset();
    if (launched.failed()) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().message().c_str());
        std::exit(1);
    }
    std::string buffer(65536, '\0');
    long count = 0;
    Clock::time_point first{}, last{};
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        // Stamped after the first read returns, which keeps the core's start-up out of the
        // measured time.
        if (count == 0) first = Clock::now();
        // Counts newlines rather than reads, so a line split across two buffers counts once, when
        // its newline arrives.
        for (DWORD i = 0; i < got; ++i) count += buffer[i] == '\n';
        // Checked once per buffer. The test for an unset end time keeps later output without a
        // newline from moving it.
        if (count == lines && last == Clock::time_point{}) last = Clock::now();
    }
    ::WaitForSingleObject(launched->process.get(), INFINITE);
    return {count, count == lines ? std::chrono::duration<double>(last - first).count() : 0};
}

// The relay's own pipe, read the relay's way but without splitting lines or
// logging: separates the cost of the transport from that of the relay.
Figures readServicePipe(const std::string& core, const std::string& directory, const std::string& script, long lines) {
    // A serial of its own, apart from those the manager's pipes use.
    Result<std::shared_ptr<WindowsOutputPipe>> pipe = WindowsOutputPipe::create(1u << 31);
    Result<UniqueFileHandle> nullDevice = openNullInput();
    if (pipe.failed() || nullDevice.failed()) std::exit(1);
    const std::string commandLine = "\"" + core + "\" -d \"" + directory + "\" -f \"" + script + "\"";
    Result<LaunchedProcess> launched = createProcessWithStandardHandles(
        toWide(core), toWide(commandLine), nullptr, toWide(directory),
        ChildStandardHandles{nullDevice->get(), (*pipe)->writeEnd(), nullDevice->get()}, 0);
    (*pipe)->closeWriteEnd();
    if (launched.failed()) std::exit(1);
    std::vector<char> buffer(4 * 65536);
    long count = 0;
    Clock::time_point first{}, last{};
    for (;;) {
        const ReadOutcome outcome = (*pipe)->read(buffer);
        // End of stream and read errors both stop the loop; a run cut short shows up as a wrong
        // count and gets zero seconds.
        if (outcome.kind != ReadOutcome::Kind::Data) break;
        if (count == 0) first = Clock::now();
        for (std::size_t i = 0; i < outcome.bytes; ++i) count += buffer[i] == '\n';
        if (count == lines && last == Clock::time_point{}) last = Clock::now();
    }
    ::WaitForSingleObject(launched->process.get(), INFINITE);
    return {count, count == lines ? std::chrono::duration<double>(last - first).count() : 0};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // A value here means this process was started as the interrupt helper and must exit with that
    // code, before it parses arguments or touches any files.
    if (const auto helperExit = runAsConsoleInterruptHelper()) return static_cast<int>(*helperExit);
    const long lines = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : kDefaultLines;
    // The process id keeps benchmarks running at the same time out of each other's directories.
    const std::string directory =
        temporaryDirectory() + "\\brimlox relay bench " + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryW(toWide(directory).c_str(), nullptr);
    const std::string core = directory + "\\relay_bench_core.exe";
    const std::string script = directory + "\\flood.txt";
    // FALSE lets the copy replace a leftover file. In the script the sleep follows the flood, so
    // it falls after the last line's time stamp and does not lower the rate.
    if (!::CopyFileW(toWide(bench::testCorePath()).c_str(), toWide(core).c_str(), FALSE) ||
        !writeFile(script,
                   "flood " + std::to_string(lines) + " " + std::string(kFloodText) + "\nsleep 500\nexit 0\n")) {
        std::fprintf(stderr, "cannot prepare %s\n", directory.c_str());
        return 1;
    }

    // The two ways alternate, and each keeps its best round, so that a busy
    // machine slows both alike rather than whichever ran during a spike.
    std::printf("lines per run:      %ld of %zu bytes each\n", lines, kFloodText.size() + 1);
    Figures bestRaw, bestTransport, bestRelayed;
    for (int round = 1; round <= kRounds; ++round) {
        // Each call returns only after its own run has ended, so the three measurements never
        // compete with each other.
        const Figures raw = readRaw(core, directory, script, lines);
        const Figures transport = readServicePipe(core, directory, script, lines);
        const Figures relayed = throughRelay(core, directory, script, lines);
        std::printf("round %d: raw %.0f, service pipe %.0f, relay %.0f lines/s (%ld lines relayed)\n", round,
                    raw.rate(), transport.rate(), relayed.rate(), relayed.lines);
        if (raw.rate() > bestRaw.rate()) bestRaw = raw;
        if (transport.rate() > bestTransport.rate()) bestTransport = transport;
        if (relayed.rate() > bestRelayed.rate()) bestRelayed = relayed;
    }
    std::printf("raw pipe read:      %.0f lines/s (best of %d)\n", bestRaw.rate(), kRounds);
    std::printf("service pipe read:  %.0f lines/s (best of %d)\n", bestTransport.rate(), kRounds);
    std::printf("relay into sink:    %.0f lines/s (best of %d)\n", bestRelayed.rate(), kRounds);
    std::printf("relay / raw ratio:  %.2f (target at least 0.70)\n",
                bestRaw.rate() > 0 ? bestRelayed.rate() / bestRaw.rate() : 0);

    // RemoveDirectoryW removes only an empty directory, so the files go first. The code above does
    // not create wintun.dll; if it is absent, its deletion fails and the result is ignored.
    for (const char* name : {"\\relay_bench_core.exe", "\\flood.txt", "\\wintun.dll"})
        ::DeleteFileW(toWide(directory + name).c_str());
    ::RemoveDirectoryW(toWide(directory).c_str());
    // Success means the benchmark ran to its end. The ratio is only printed, so a result below the
    // target does not change the exit code.
    return 0;
}
