#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/log_history.h"

namespace brimlox {

// Where a line came from: the service's own code, or one of the two streams
// of the core it runs, whose lines it relays. Base attaches no meaning to a
// source beyond carrying it: which of the relayed lines a destination treats
// apart, and how, is the destination's own rule (the event log's budget,
// in the service).
enum class LogSource : std::uint8_t { Service, CoreOutput, CoreError };

// A log destination. Implementations accept calls from many threads at once.
// Writing a line cannot fail towards the caller: a line that cannot be
// written is lost, and the caller goes on either way.
class LogSink {
public:
    virtual ~LogSink() = default;

    // A line at its level, from its source. A relayed line comes already
    // prefixed, at the level of its stream.
    virtual void write(LogLevel level, LogSource source, std::string_view message) = 0;
    // Releases the destination; later lines are lost.
    virtual void close() = 0;

    // The bounds of one run of the core: it was started, and later the
    // relays of its streams have all ended. A narrow hook rather than lines
    // of their own: nothing is written at either bound, and only a
    // destination that counts the relayed lines of each run (the event
    // log's budget) takes them; the others ignore them.
    virtual void runStarted() {}
    virtual void runEnded() {}

    // The service's own lines.
    void info(std::string_view message) { write(LogLevel::Info, LogSource::Service, message); }
    void warning(std::string_view message) { write(LogLevel::Warning, LogSource::Service, message); }
    void error(std::string_view message) { write(LogLevel::Error, LogSource::Service, message); }
};

// The process-wide log. Service mode or debug mode installs the real sink and
// withdraws it when it is done; tasks on any thread log through it meanwhile.
// Lines logged while no sink is installed are dropped.
//
// Tasks such as pipe connections, core relays and the exit watcher can
// outlive the service's own run, and one of them may be part-way through a
// call when the owner withdraws its sink. install() therefore returns only
// once no call is left inside the sink it replaced: after install(nullptr)
// the owner may close and destroy its sink. Calls that begin meanwhile go to
// the new sink (or nowhere), so a steady stream of lines cannot hold the
// withdrawal up.
//
// A sink may log through this log from inside one of its calls: the line
// goes to whichever sink is installed at that moment. A sink must never call
// install() from inside a call, which would wait for itself.
//
// Every line logged through it, with a sink installed or not, is also kept
// in its history, the ring that get_log reads.
class ServiceLog final : public LogSink {
public:
    void install(LogSink* sink);

    const LogHistory& history() const noexcept { return history_; }

    void write(LogLevel level, LogSource source, std::string_view message) override;
    void close() override;
    void runStarted() override;
    void runEnded() override;

private:
    // One call's hold on the sink that was installed when it began; the
    // sink cannot be withdrawn past it until it is released.
    class Hold {
    public:
        Hold(ServiceLog& log, LogSink* sink, std::size_t slot) noexcept : log_(log), sink_(sink), slot_(slot) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { log_.release(slot_); }

        LogSink* sink() const noexcept { return sink_; }

    private:
        ServiceLog& log_;
        LogSink* const sink_;
        const std::size_t slot_;
    };

    Hold hold();
    void release(std::size_t slot) noexcept;

    // Serialises install(), so at most two installations have calls in
    // flight: the current one and the one being withdrawn. Held across the
    // wait, never while a call runs in a sink.
    std::mutex installMutex_;
    std::mutex mutex_;
    std::condition_variable callLeft_;  // signalled, under mutex_, when a slot's count drops to zero
    LogSink* sink_ = nullptr;           // guarded by mutex_
    // The slot of the current installation in callsInFlight_; each install
    // moves to the other slot, whose count the previous install drained.
    std::size_t currentSlot_ = 0;                 // guarded by mutex_
    std::array<std::size_t, 2> callsInFlight_{};  // guarded by mutex_
    LogHistory history_;
};

}  // namespace brimlox
