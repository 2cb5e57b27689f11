#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace brimlox {

// The most bytes handed to the system in one write to a pipe. Wine passes a
// pipe write's whole buffer to its server as one request on a Linux pipe,
// which holds 64 KiB; a larger request has to wait for the server, and a
// signal Wine does not block can cut that wait short, after which Wine ends
// the writing process ("wine client error: ... partial write"). Half that
// size leaves room for the request's header. On Windows the pieces cost
// nothing: a pipe moves them as fast as one large write.
inline constexpr std::size_t kLargestPipeWrite = 32 * 1024;

// Writes all of `bytes` through `writePiece`, which is handed at most
// kLargestPipeWrite bytes at a time and returns how many it wrote (a piece
// may be taken in part) or the error that stopped it. A piece written as
// zero bytes ends the write with `stalled`, so a writer that makes no
// progress cannot spin.
template <typename WritePiece>
Error writeInPieces(std::string_view bytes, WritePiece&& writePiece,
                    std::string_view stalled = "Nothing was written to the pipe") {
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, std::min(bytes.size(), kLargestPipeWrite));
        Result<std::size_t> written = writePiece(piece);
        if (written.failed()) return written.error();
        if (*written == 0) return Error::failure(std::string(stalled));
        bytes.remove_prefix(std::min(*written, piece.size()));
    }
    return {};
}

}  // namespace brimlox
