#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "protocol/byte_stream.h"

namespace brimlox {

// The text of a read whose deadline passed; the pipe path names the pipe the
// server was asked to serve.
std::string pipeTimeoutMessage(std::string_view pipePath);

// Creates one instance of the control pipe: duplex, overlapped, byte mode,
// unlimited instances, 512-byte buffers, the system's default security.
// Remote clients are refused: the channel lets a local administrator make the
// service launch any executable, and nobody on the network may do that.
// The first instance carries FILE_FLAG_FIRST_PIPE_INSTANCE so that a second
// server (or debug mode beside the running service) cannot join the name.
Result<UniqueFileHandle> createPipeInstance(std::string_view pipePath, bool firstInstance);

// How a listener makes its instances: createPipeInstance, or in tests one
// that fails on purpose.
using PipeInstanceFactory = std::function<Result<UniqueFileHandle>(std::string_view pipePath, bool firstInstance)>;

// One connected client, owned by the task that serves it. Reads and writes are
// overlapped so that a read can be abandoned when its deadline passes; the
// owner calls them from one thread at a time.
class PipeConnection final : public ByteStream {
public:
    static Result<std::unique_ptr<PipeConnection>> adopt(UniqueFileHandle pipe, std::string pipePath);

    ReadOutcome readSome(std::span<char> buffer, MonotonicTime deadline) override;
    Error writeAll(std::string_view bytes) override;
    // Closes the server's handle without flushing or disconnecting. Safe to
    // call more than once; the destructor calls it too.
    void close() override;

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
    ReadOutcome finishRead(OVERLAPPED& overlapped);
    ReadOutcome cancelRead(OVERLAPPED& overlapped);
    ReadOutcome timedOut() const;

    UniqueFileHandle pipe_;
    UniqueHandle readDone_;   // manual-reset event of the pending read
    UniqueHandle writeDone_;  // manual-reset event of the pending write
    std::string pipePath_;
};

// The accepting side of the pipe: owns the one instance that waits for the
// next client. Used by the single accept task only.
class PipeListener {
public:
    // Creates the first instance; fails when the name is taken.
    static Result<PipeListener> listen(std::string_view pipePath,
                                       PipeInstanceFactory makeInstance = createPipeInstance);

    // Waits without limit for the next client. A client that connected and
    // left before it was accepted is skipped silently. Every failure leaves
    // the listener ready to try again with a fresh instance.
    Result<std::unique_ptr<PipeConnection>> accept();

    const std::string& pipePath() const noexcept { return pipePath_; }

private:
    PipeListener(std::string pipePath, PipeInstanceFactory makeInstance, UniqueFileHandle firstInstance,
                 UniqueHandle connected);

    enum class ConnectResult { Connected, ClientLeft, Failed };
    ConnectResult waitForClient(Error& failure);

    std::string pipePath_;
    PipeInstanceFactory makeInstance_;
    UniqueFileHandle waiting_;  // the instance waiting for a client; empty after a hand-over
    UniqueHandle connected_;    // manual-reset event of the pending ConnectNamedPipe
};

}  // namespace brimlox
