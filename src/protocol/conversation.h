#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "protocol/line_answer.h"
#include "protocol/records.h"
#include "protocol/request_lines.h"

namespace brimlox {

// One client's conversation with the service, apart from how its bytes
// move: the transport does what each step says and reports how it ended,
// and the conversation says what comes next. Every rule of a conversation
// lives here:
// - lines are answered one at a time and in order, and nothing more is read
//   while an answer is being written;
// - a line's deadline runs from connecting or from the previous answer, so a
//   slow command takes nothing from the client's time for its next line, and
//   it holds for every read of that line;
// - an answer's deadline runs from the start of its write; an answer not
//   taken by then ends the conversation, while any other failed write is
//   left alone (a client that has gone shows up at the next read);
// - a line past the cap is refused, and the refusal is the last answer.
//
// One party at a time drives a conversation: whoever owns the connection.
// Every call may throw (no memory for a line, a core command's fault); the
// transport then closes the connection.
class Conversation {
public:
    struct Step {
        // Read: read more, by the deadline. Write: write bytes, which must
        // be taken by the deadline. RunCoreCommand: call runCoreCommand on
        // the thread that runs core commands. Close: the conversation is over.
        enum class Kind { Read, Write, RunCoreCommand, Close };
        Kind kind = Kind::Close;
        MonotonicTime deadline{};
        std::string_view bytes;  // with Write: valid until writeEnded
    };

    // How a read ended without bytes. ClientLeft: the client closed its end,
    // the usual end of a conversation. Stopped: the service is stopping.
    // Failed: any other failure, a passed deadline included, which is logged.
    enum class ReadEnd { ClientLeft, Stopped, Failed };
    // How a write ended. NotTaken: the deadline passed first.
    enum class WriteEnd { Taken, NotTaken, Failed, Stopped };

    // The context is copied: it is this conversation's own.
    explicit Conversation(const ConnectionContext& context);

    // The first step, taken when the client has connected.
    Step start();
    // A read ended with these bytes, none at all included (a client's
    // zero-byte write). They are used where they lie, so the transport
    // leaves them untouched until it is asked to read again.
    Step bytesRead(std::string_view bytes);
    // A read ended without bytes; reason is what a Failed end is logged with.
    Step readEnded(ReadEnd end, std::string_view reason);
    // The write that the last Write step asked for ended; reason is what a
    // NotTaken end is logged with.
    Step writeEnded(WriteEnd end, std::string_view reason);
    // Runs the core command that the last step handed out.
    Step runCoreCommand();

    // What a core command needs to know of the client.
    const ConnectionContext& context() const noexcept { return context_; }

private:
    Step next();
    Step write(std::string answer);

    ConnectionContext context_;
    RequestLineCutter lines_;
    std::string_view unread_;                    // read but not yet cut, where the transport read it
    std::optional<MonotonicTime> lineDeadline_;  // of the line being read; empty between lines
    std::optional<RoutedRequest> coreCommand_;   // handed out with RunCoreCommand
    std::string answer_;                         // being written
    bool refusingTooLong_ = false;               // the answer being written refuses a too-long line
};

}  // namespace brimlox
