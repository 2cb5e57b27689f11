#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "protocol/byte_stream.h"

namespace brimlox {

// The text of a read or write whose deadline passed; the pipe path names the
// pipe the server was asked to serve.
std::string pipeTimeoutMessage(std::string_view pipePath);

// How long a read with parking enabled waits for its first byte before it
// returns Pending. Long enough that a client in conversation (answer read,
// next request written) never parks; short enough that an idle connection
// soon gives up its thread.
inline constexpr std::chrono::milliseconds kParkingLinger{200};

class ReadParker;

// One connected client, owned by the task that serves it. Reads and writes are
// overlapped so that a read can be abandoned when its deadline passes, or left
// in flight while the connection is parked; the owner calls them from one
// thread at a time. A read lands in the connection's own buffer and is copied
// out, so it can stay in flight while nobody is inside readSome.
class PipeConnection final : public ByteStream {
public:
    static constexpr std::size_t kReadBufferSize = 4096;

    static Result<std::unique_ptr<PipeConnection>> adopt(UniqueFileHandle pipe, std::string pipePath);
    ~PipeConnection() override;

    // With parking enabled, a read that has no byte within kParkingLinger
    // (and before its deadline) returns Pending and stays in flight; the next
    // readSome collects it. Otherwise readSome waits up to the deadline.
    ReadOutcome readSome(std::span<char> buffer, MonotonicTime deadline) override;
    // Waits for the client to take the bytes up to the deadline; past it the
    // write is cancelled and times out with the same text as a read.
    WriteOutcome writeAll(std::string_view bytes, MonotonicTime deadline) override;
    // Cancels a read in flight and waits for it to end, releases a resumption
    // still registered, then closes the server's handle without flushing or
    // disconnecting. Safe to call more than once; the destructor calls it too.
    void close() override;

    void enableParking(bool enabled) noexcept { parkingEnabled_ = enabled; }

    // How a parked read ended, as the resumption is told. ClientLeft: it
    // found the end of the stream, so the next readSome reports that at once
    // and the session has nothing left to do but close, silently, which
    // waits for nothing and needs no thread of its own. Readable: anything
    // else (bytes, a failure to log, the deadline).
    enum class Resumption { Readable, ClientLeft };

    // After readSome returned Pending: has the parker put a read in flight
    // (one that outlives the calling thread) and calls resume once, on a
    // system thread, when that read has completed (bytes, end or failure) or
    // the deadline has passed. With Readable, resume must hand the
    // connection to a thread of its own and return; the connection must stay
    // alive until then (resume typically owns it), and the caller touches
    // nothing of it after a success. The registration is released by the
    // next readSome or by close. Fails, without calling resume, when nothing
    // could be posted.
    Error resumeWhenReadable(ReadParker& parker, std::function<void(Resumption)> resume, MonotonicTime deadline);

private:
    // Only adopt() makes connections; the key keeps the constructor usable by make_unique.
    struct AdoptKey {
        explicit AdoptKey() = default;
    };

public:
    PipeConnection(AdoptKey, UniqueFileHandle pipe, UniqueHandle readDone, UniqueHandle writeDone,
                   std::string pipePath);

private:
    enum class WaitResult { Completed, DeadlinePassed, Failed };
    WaitResult waitUntil(HANDLE event, MonotonicTime deadline);
    std::optional<ReadOutcome> startRead();  // empty while the read is in flight
    ReadOutcome awaitRead(MonotonicTime deadline);
    // Waits for the read in flight to end, keeps what it brought in the
    // connection's buffer, and returns ERROR_SUCCESS or the system's code.
    DWORD collectRead(DWORD& bytes);
    ReadOutcome finishRead();
    ReadOutcome cancelRead();
    ReadOutcome timedOut() const;
    ReadOutcome copyOut(std::span<char> buffer);
    ReadOutcome park();
    void armOnParker() noexcept;
    Resumption settleParkedRead(bool deadlinePassed) noexcept;
    void resumeNow(Resumption how) noexcept;
    void releaseResumeWait() noexcept;
    static void CALLBACK onReadable(void* context, BOOLEAN timedOut) noexcept;

    UniqueFileHandle pipe_;
    UniqueHandle readDone_;   // manual-reset event of the pending read
    UniqueHandle writeDone_;  // manual-reset event of the pending write
    std::string pipePath_;
    bool parkingEnabled_ = false;

    // The read in flight writes into readBuffer_ through readOverlapped_; the
    // system owns both until the read has ended, so neither moves nor is
    // freed before that (the connection is never moved: it lives on the heap).
    std::array<char, kReadBufferSize> readBuffer_{};
    OVERLAPPED readOverlapped_{};
    bool readInFlight_ = false;
    bool readByParker_ = false;                 // the read in flight was issued on the parker's thread
    std::optional<ReadOutcome> parkedOutcome_;  // how a read issued by the parker ended at once
    MonotonicTime resumeDeadline_{};
    std::size_t bufferedBegin_ = 0;  // bytes read but not yet handed out: readBuffer_[begin, end)
    std::size_t bufferedEnd_ = 0;

    // The fields above and resume_ are used by one thread at a time: the
    // serving thread, then the parker's (after the post), then the resumed
    // thread (after the wait's callback); each hand-over orders them.
    std::function<void(Resumption)> resume_;
    std::mutex resumeWaitMutex_;  // guards resumeWait_: the callback's thread may release it while the arming thread is
                                  // still storing it
    HANDLE resumeWait_ = nullptr;  // the registered wait, until released
};

}  // namespace brimlox
