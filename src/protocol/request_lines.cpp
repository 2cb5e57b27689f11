#include "protocol/request_lines.h"

#include "base/constants.h"

namespace brimlox {

RequestLineCutter::Cut RequestLineCutter::cut(std::string_view input) {
    // The line handed out last is done with once the next is asked for.
    if (lineInPartial_) release();
    const std::size_t lineFeed = input.find('\n');
    if (lineFeed == std::string_view::npos) {
        partial_.append(input);
        // Past the limit with no line feed yet: whatever follows, the line is too long.
        if (partial_.size() > kRequestLineLimit) {
            release();
            return {Status::TooLong, input.size(), {}};
        }
        return {Status::NeedMore, input.size(), {}};
    }
    const std::size_t consumed = lineFeed + 1;
    std::string_view line = input.substr(0, consumed);
    if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
        lineInPartial_ = true;
    }
    // The line feed itself does not count towards the limit.
    if (line.size() - 1 > kRequestLineLimit) {
        release();
        return {Status::TooLong, consumed, {}};
    }
    // The usual case, a line that came whole, is handed out of the input
    // without a copy.
    return {Status::Line, consumed, line};
}

void RequestLineCutter::release() noexcept {
    std::string().swap(partial_);
    lineInPartial_ = false;
}

}  // namespace brimlox
