#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlox {

// Cuts request lines out of the bytes a connection reads, whatever pieces
// they come in. Every rule of what a line is lives here: a line ends at its
// line feed, which is part of it; a carriage return before the line feed
// stays in the line (the decoder takes it as white space); an empty line is a
// line like any other; and a line with more than kRequestLineLimit bytes
// before its line feed is refused as too long without buffering further.
class RequestLineCutter {
public:
    // NeedMore: the input was all taken and ends inside a line.
    enum class Status { Line, TooLong, NeedMore };
    struct Cut {
        Status status = Status::NeedMore;
        std::size_t consumed = 0;  // how many bytes of the input were taken
        // With Line: the whole line with its line feed. It points into the
        // input or into this cutter, and is valid until the next cut or release.
        std::string_view line;
    };

    // Takes bytes from the start of input up to and including the next line
    // feed, or all of them when there is none.
    Cut cut(std::string_view input);

    // Gives back the memory of a line that was collected across reads: an
    // idle connection does not keep the memory of its longest line.
    void release() noexcept;

private:
    std::string partial_;         // a line begun in earlier input
    bool lineInPartial_ = false;  // the line handed out last is partial_
};

}  // namespace brimlox
