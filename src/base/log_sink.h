#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brimlox {

// A log destination. Implementations accept calls from many threads at once.
// Callers ignore the returned errors: a line that cannot be written is lost.
class LogSink {
public:
    virtual ~LogSink() = default;

    virtual brimlox::Error Close() = 0;
    virtual brimlox::Error Error(std::uint32_t eventId, std::string_view message) = 0;
    virtual brimlox::Error Info(std::uint32_t eventId, std::string_view message) = 0;
    virtual brimlox::Error Warning(std::uint32_t eventId, std::string_view message) = 0;
};

// The process-wide log. Service mode or debug mode installs the real sink once,
// before any concurrent task starts; from then on every task only reads it.
// Lines logged before a sink is installed (or after it is withdrawn) are dropped.
class ServiceLog final : public LogSink {
public:
    void install(LogSink* sink) noexcept { sink_.store(sink, std::memory_order_release); }

    brimlox::Error Close() override {
        LogSink* sink = current();
        return sink ? sink->Close() : brimlox::Error{};
    }
    brimlox::Error Error(std::uint32_t eventId, std::string_view message) override {
        LogSink* sink = current();
        return sink ? sink->Error(eventId, message) : brimlox::Error{};
    }
    brimlox::Error Info(std::uint32_t eventId, std::string_view message) override {
        LogSink* sink = current();
        return sink ? sink->Info(eventId, message) : brimlox::Error{};
    }
    brimlox::Error Warning(std::uint32_t eventId, std::string_view message) override {
        LogSink* sink = current();
        return sink ? sink->Warning(eventId, message) : brimlox::Error{};
    }

private:
    LogSink* current() const noexcept { return sink_.load(std::memory_order_acquire); }

    std::atomic<LogSink*> sink_{nullptr};
};

}  // namespace brimlox
