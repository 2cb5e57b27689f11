#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/read_outcome.h"
#include "protocol/line_answer.h"
#include "protocol/conversation.h"
#include "support/scripted_stream.h"

namespace brimlox::testsupport {

// What a test's transport reads at once, as the pipe's read buffer does.
inline constexpr std::size_t kStreamReadSize = 4096;

// Carries one conversation over a scripted connection the way the pipe
// transport carries it over a pipe: each step is done and its end reported,
// a core command runs on the same thread, and the stream is closed once the
// conversation is over. A read that parks is made again with the same
// deadline, as the pipe's read stays in flight. Returns how many reads
// parked. A fault leaves by exception with the stream left open: closing
// after a fault is the transport's part.
inline int converseOver(ScriptedStream& stream, const ConnectionContext& context) {
    using Step = Conversation::Step;
    Conversation conversation(context);
    std::array<char, kStreamReadSize> buffer{};
    int parks = 0;
    Step step = conversation.start();
    for (;;) {
        switch (step.kind) {
        case Step::Kind::Read: {
            const ReadOutcome read = stream.readSome(buffer, step.deadline);
            switch (read.kind) {
            case ReadOutcome::Kind::Data: step = conversation.bytesRead({buffer.data(), read.bytes}); break;
            case ReadOutcome::Kind::EndOfStream:
                step = conversation.readEnded(Conversation::ReadEnd::ClientLeft, {});
                break;
            case ReadOutcome::Kind::Failed:
                step = conversation.readEnded(Conversation::ReadEnd::Failed, read.error.message());
                break;
            case ReadOutcome::Kind::Pending: ++parks; break;
            }
            break;
        }
        case Step::Kind::Write: {
            const WriteOutcome written = stream.writeAll(step.bytes, step.deadline);
            switch (written.kind) {
            case WriteOutcome::Kind::Written: step = conversation.writeEnded(Conversation::WriteEnd::Taken, {}); break;
            case WriteOutcome::Kind::TimedOut:
                step = conversation.writeEnded(Conversation::WriteEnd::NotTaken, written.error.message());
                break;
            case WriteOutcome::Kind::Failed:
                step = conversation.writeEnded(Conversation::WriteEnd::Failed, written.error.message());
                break;
            }
            break;
        }
        case Step::Kind::RunCoreCommand: step = conversation.runCoreCommand(); break;
        case Step::Kind::Close: stream.close(); return parks;
        }
    }
}

}  // namespace brimlox::testsupport
