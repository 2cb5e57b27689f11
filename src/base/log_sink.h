#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/log_history.h"

namespace brimlox {

// Which of the core's lines a relayed line is: standard output, standard
// output about the TUN adapter, or standard error. Each stream has a budget
// of its own in the event log; the TUN lines share standard output's.
enum class CoreLineKind { Output, Tun, Error };

// A log destination. Implementations accept calls from many threads at once.
// Writing a line cannot fail towards the caller: a line that cannot be
// written is lost, and the caller goes on either way.
class LogSink {
public:
    virtual ~LogSink() = default;

    virtual void info(std::string_view message) = 0;
    virtual void warning(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
    // Releases the destination; later lines are lost.
    virtual void close() = 0;

    // A line the core printed, already prefixed. A destination that treats
    // the core's lines like any other logs it as information (standard
    // output) or as a warning (standard error); the event log holds them to
    // a budget instead.
    virtual void coreLine(CoreLineKind kind, std::string_view message);
    // A core was started, and the relays of its output have all ended: the
    // bounds of one run of the core, for a destination that counts its lines.
    virtual void coreStarted() {}
    virtual void coreEnded() {}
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

    void info(std::string_view message) override;
    void warning(std::string_view message) override;
    void error(std::string_view message) override;
    void close() override;
    void coreLine(CoreLineKind kind, std::string_view message) override;
    void coreStarted() override;
    void coreEnded() override;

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
