#pragma once

// The service under soak: started in debug mode, its console read and
// tallied as it arrives.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/constants.h"
#include "support/child_process_win.h"

namespace brimlox::soak {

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

// The service in debug mode, its console read and tallied, standard output
// and standard error each by a capture thread the child process owns.
class ServiceProcess {
public:
    bool start(const std::string& executable);
    bool running() const { return child_ && ::WaitForSingleObject(child_->process(), 0) == WAIT_TIMEOUT; }
    HANDLE handle() const { return child_ ? child_->process() : nullptr; }
    DWORD id() const { return child_ ? child_->processId() : 0; }
    // Lines by level and troubles of both streams together.
    std::map<std::string, long long> consoleByLevel() const;
    std::map<std::string, long long> consoleTroubles() const;

private:
    // Declared before the child, which hands them pieces until it is gone.
    std::shared_ptr<ConsoleTally> output_ = std::make_shared<ConsoleTally>();
    std::shared_ptr<ConsoleTally> error_ = std::make_shared<ConsoleTally>();
    // Ended, if it still runs, and its capture joined on destruction.
    std::optional<testsupport::ChildProcess> child_;
};

}  // namespace brimlox::soak
