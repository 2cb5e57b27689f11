#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "pipe/pipe_connection_win.h"
#include "pipe/pipe_instance_win.h"

namespace brimlox {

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
