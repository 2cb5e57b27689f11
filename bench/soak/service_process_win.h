#pragma once

// The service under soak: started in debug mode, its console read and
// tallied by a task of its own.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/constants.h"
#include "base/unique_handle_win.h"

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

// The service in debug mode, its console read by a task of its own.
class ServiceProcess {
public:
    bool start(const std::string& executable);
    ~ServiceProcess() {
        if (process_) {
            ::TerminateProcess(process_.get(), 0);
            ::WaitForSingleObject(process_.get(), 10'000);
        }
        // The console's last writer has gone with the process, so the
        // reader sees the end of the stream.
        if (reader_.joinable()) reader_.join();
    }
    bool running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    HANDLE handle() const { return process_.get(); }
    DWORD id() const { return processId_; }
    const ConsoleTally& console() const { return *tally_; }

private:
    UniqueHandle process_;
    DWORD processId_ = 0;
    std::shared_ptr<ConsoleTally> tally_ = std::make_shared<ConsoleTally>();
    std::thread reader_;  // reads the console until the service's process ends
};

}  // namespace brimlox::soak
