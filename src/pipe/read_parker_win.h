#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// One thread that issues the reads of parked connections. The system cancels
// a thread's pending reads when the thread ends, so a read that must stay in
// flight while its connection holds no thread is issued here, on a thread
// that lives as long as the parker. Work is posted as an APC and runs in
// order on the parker's thread; it must be short and must not block.
class ReadParker {
    struct StartKey {
        explicit StartKey() = default;
    };

public:
    static Result<std::unique_ptr<ReadParker>> start();
    explicit ReadParker(StartKey) {}
    ReadParker(const ReadParker&) = delete;
    ReadParker& operator=(const ReadParker&) = delete;
    // Runs the work already posted, then ends the thread; reads it issued
    // and that are still in flight are cancelled by the system.
    ~ReadParker();

    Error post(std::function<void()> work);

private:
    static DWORD WINAPI run(void* parameter) noexcept;

    UniqueHandle thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace brimlox
