#include "protocol/conversation.h"

#include <utility>

namespace brimlox {

Conversation::Conversation(const ConnectionContext& context) : context_(context) {}

Conversation::Step Conversation::start() { return next(); }

Conversation::Step Conversation::bytesRead(std::string_view bytes) {
    unread_ = bytes;
    return next();
}

Conversation::Step Conversation::readEnded(ReadEnd end, std::string_view reason) {
    // Whatever part of a line was read is dropped with the connection.
    if (end == ReadEnd::Failed) context_.readFailed(reason);
    return {};
}

Conversation::Step Conversation::writeEnded(WriteEnd end, std::string_view reason) {
    std::string().swap(answer_);
    // A client that does not read fills the pipe; without the deadline it
    // would hold the connection for ever.
    if (end == WriteEnd::NotTaken) context_.responseNotTaken(reason);
    if (refusingTooLong_) {
        // Logged once the refusal's write is over, however it ended.
        logTooLongLine(context_);
        return {};
    }
    if (end == WriteEnd::NotTaken || end == WriteEnd::Stopped) return {};
    return next();
}

Conversation::Step Conversation::runCoreCommand() {
    std::optional<std::string> answer = respondToCoreCommand(*coreCommand_, context_);
    coreCommand_.reset();
    return answer ? write(std::move(*answer)) : next();
}

Conversation::Step Conversation::next() {
    for (;;) {
        // Set afresh for every line, after the previous answer.
        if (!lineDeadline_) lineDeadline_ = context_.lineDeadline();
        const RequestLineCutter::Cut cut = lines_.cut(unread_);
        unread_.remove_prefix(cut.consumed);
        switch (cut.status) {
        case RequestLineCutter::Status::NeedMore: return {Step::Kind::Read, *lineDeadline_, {}};
        case RequestLineCutter::Status::TooLong: refusingTooLong_ = true; return write(tooLongLineRefusal());
        case RequestLineCutter::Status::Line: break;
        }
        lineDeadline_.reset();
        LineAnswer answer = answerLine(cut.line, context_);
        lines_.release();
        switch (answer.kind) {
        case LineAnswer::Kind::Respond: return write(std::move(answer.responseLine));
        case LineAnswer::Kind::CoreCommand:
            coreCommand_ = std::move(answer.request);
            return {Step::Kind::RunCoreCommand, {}, {}};
        case LineAnswer::Kind::Silent: break;  // nothing to write; on to the next line
        }
    }
}

Conversation::Step Conversation::write(std::string answer) {
    answer_ = std::move(answer);
    return {Step::Kind::Write, context_.responseDeadline(), answer_};
}

}  // namespace brimlox
