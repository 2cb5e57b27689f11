#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_sink.h"

namespace brimlox::testsupport {

// A level as the test sinks write it: "info", "warn" or "error".
inline const char* levelWord(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warn";
    case LogLevel::Error: return "error";
    }
    return "info";
}

// A log sink that remembers every line, for assertions on what was logged and
// in which order. Safe to call from many threads.
class RecordingSink final : public LogSink {
public:
    struct Line {
        std::string level;  // "info", "warn" or "error"
        std::string message;
        LogSource source = LogSource::Service;
        bool operator==(const Line&) const = default;
    };

    void write(LogLevel level, LogSource source, std::string_view message) override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{levelWord(level), std::string(message), source});
        }
        changed_.notify_all();
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closeCount_;
    }
    void runStarted() override {
        std::lock_guard lock(mutex_);
        runBounds_.push_back("started");
    }
    void runEnded() override {
        std::lock_guard lock(mutex_);
        runBounds_.push_back("ended");
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines as "level: message", handy for comparing against a table.
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Line& line : lines_) out.push_back(line.level + ": " + line.message);
        return out;
    }
    // The bounds of the core's runs, in order: "started" and "ended".
    std::vector<std::string> runBounds() const {
        std::lock_guard lock(mutex_);
        return runBounds_;
    }
    int closeCount() const {
        std::lock_guard lock(mutex_);
        return closeCount_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Waits until some line satisfies the predicate, or the timeout passes.
    template <typename Pred, typename Duration>
    bool waitFor(Pred pred, Duration timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const Line& line : lines_)
                if (pred(line)) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;             // guarded by mutex_
    std::vector<std::string> runBounds_;  // guarded by mutex_
    int closeCount_ = 0;                  // guarded by mutex_
};

}  // namespace brimlox::testsupport
