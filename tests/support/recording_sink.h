#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_sink.h"

namespace brimlox::testsupport {

// A log sink that remembers every line, for assertions on what was logged and
// in which order. Safe to call from many threads.
class RecordingSink final : public LogSink {
public:
    struct Line {
        std::string level;  // "info", "warn" or "error"
        std::string message;
        bool operator==(const Line&) const = default;
    };

    void info(std::string_view message) override { record("info", message); }
    void warning(std::string_view message) override { record("warn", message); }
    void error(std::string_view message) override { record("error", message); }
    void close() override {
        std::lock_guard lock(mutex_);
        ++closeCount_;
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
    void record(const char* level, std::string_view message) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{level, std::string(message)});
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;  // guarded by mutex_
    int closeCount_ = 0;       // guarded by mutex_
};

}  // namespace brimlox::testsupport
