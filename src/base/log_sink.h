#pragma once

#include <atomic>
#include <string_view>

namespace brimlox {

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
};

// The process-wide log. Service mode or debug mode installs the real sink once,
// before any concurrent task starts; from then on every task only reads it.
// Lines logged before a sink is installed (or after it is withdrawn) are dropped.
class ServiceLog final : public LogSink {
public:
    void install(LogSink* sink) noexcept { sink_.store(sink, std::memory_order_release); }

    void info(std::string_view message) override {
        if (LogSink* sink = current()) sink->info(message);
    }
    void warning(std::string_view message) override {
        if (LogSink* sink = current()) sink->warning(message);
    }
    void error(std::string_view message) override {
        if (LogSink* sink = current()) sink->error(message);
    }
    void close() override {
        if (LogSink* sink = current()) sink->close();
    }

private:
    LogSink* current() const noexcept { return sink_.load(std::memory_order_acquire); }

    std::atomic<LogSink*> sink_{nullptr};
};

}  // namespace brimlox
