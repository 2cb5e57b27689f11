#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_handle_win.h"
#include "client/server_check.h"

namespace brimlox {

// The client end of the control pipe: writes request bytes and reads response
// lines. Used by the command-line client, the system tests and the benchmark.
// One thread at a time per client.
class PipeClient {
public:
    // How long connect() keeps trying while every instance of the pipe is busy.
    static constexpr std::chrono::milliseconds kDefaultBusyPatience{10'000};

    // Opens the pipe for reading and writing, at identification level: the
    // server may learn who the client is but can never act as the client.
    // While the server has no free instance (ERROR_PIPE_BUSY) it waits for one
    // the way a client should (WaitNamedPipeW) and tries again, for at most
    // busyPatience. Any other failure, such as no server at all, is returned
    // at once. Before anything is sent, the process serving the pipe must be
    // the expected server; otherwise the pipe is closed again and the failure
    // names that process.
    static Result<PipeClient> connect(std::string_view pipePath, ExpectedServer expected,
                                      std::chrono::milliseconds busyPatience = kDefaultBusyPatience);

    // Like connect(), but also waits while the pipe does not exist yet: for a
    // server that is still starting.
    static Result<PipeClient> connectWhenReady(std::string_view pipePath, ExpectedServer expected,
                                               std::chrono::milliseconds patience);

    PipeClient(PipeClient&&) noexcept = default;
    PipeClient& operator=(PipeClient&&) noexcept = default;

    // Writes the bytes as they are, in one write.
    Error send(std::string_view bytes);

    // The next line without its line feed. Fails with ERROR_BROKEN_PIPE as the
    // system code when the server closed the connection first, and with
    // WAIT_TIMEOUT when no whole line came within the timeout.
    Result<std::string> readLine(std::chrono::milliseconds timeout);

    // Sends the line with a line feed and reads the response line.
    Result<std::string> request(std::string_view line, std::chrono::milliseconds timeout);

    // Closes the client's end.
    void close() noexcept;

    // The client's end of the pipe, for queries of the system's own.
    HANDLE nativeHandle() const noexcept { return pipe_.get(); }

private:
    PipeClient(UniqueFileHandle pipe, UniqueHandle ioDone);

    // Reads what is there, waiting at most until the deadline; appends to pending_.
    Error readMore(MonotonicTime deadline);

    UniqueFileHandle pipe_;
    UniqueHandle ioDone_;  // manual-reset event for the overlapped reads and writes
    std::string pending_;  // bytes received after the last line handed out
};

}  // namespace brimlox
