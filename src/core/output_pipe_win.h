#pragma once

#include <windows.h>

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "core/core_platform.h"

namespace brimlox {

// One output pipe of the core. The service's read end is overlapped, so a
// read blocked in the system can be abandoned when close() signals the cancel
// event; what the pipe held at that moment is still handed out afterwards,
// without waiting. The child's write end is an ordinary synchronous handle,
// made inheritable so it can be put on a launch's inherit list.
class WindowsOutputPipe final : public CoreOutputPipe {
public:
    // `serial` makes the pipe's name unique within this process.
    static Result<std::shared_ptr<WindowsOutputPipe>> create(unsigned long serial);

    WindowsOutputPipe(UniqueFileHandle readEnd, UniqueFileHandle writeEnd, UniqueHandle readEvent,
                      UniqueHandle cancelEvent);
    ~WindowsOutputPipe() override;

    ReadOutcome read(std::span<char> buffer) override;
    void close() noexcept override;

    // The child's end, for the launch. Closed by closeWriteEnd() once the
    // child has its own copy, so that the end of the child ends the stream.
    HANDLE writeEnd() const noexcept { return writeEnd_.get(); }
    void closeWriteEnd() noexcept { writeEnd_.reset(); }

    // Whether the service's read end is still held: it is released once the
    // pipe has been closed and no read uses it any more.
    bool holdsReadEnd() noexcept;

private:
    // One read. `draining`: the pipe is closed and still holds bytes, which
    // are taken without waiting. `cancelled` is set when close() abandoned a
    // read that was waiting for bytes.
    ReadOutcome readOnce(std::span<char> buffer, bool draining, bool& cancelled);
    void releaseReadEnd() noexcept;  // with mutex_ held

    std::mutex mutex_;
    // Guarded by mutex_, except that the one thread with reading_ set uses it
    // without the lock; close() leaves its release to that thread.
    UniqueFileHandle readEnd_;
    UniqueFileHandle writeEnd_;  // used only by the launching thread
    UniqueHandle readEvent_;     // used only by the reading thread
    UniqueHandle cancelEvent_;   // set once by close(); never reset
    bool reading_ = false;       // guarded by mutex_
    bool closed_ = false;        // guarded by mutex_
    // Guarded by mutex_: after close(), the bytes still to hand out, those
    // the pipe held at the close.
    std::size_t drainBudget_ = 0;
};

}  // namespace brimlox
