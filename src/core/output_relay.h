#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log_sink.h"
#include "core/core_platform.h"

namespace brimlox {

// The most a relayed line holds, a carriage return before its line feed
// included: a longer line is relayed in pieces of at most this many bytes.
inline constexpr std::size_t kCoreLineLimit = 65535;

// Splits a pipe's bytes into lines. A line ends at LF; one CR directly before
// the LF is dropped; bytes after the last LF form a last line when the stream
// ends or a read fails. A line longer than kCoreLineLimit comes out as several
// pieces, each cut before a UTF-8 sequence rather than inside it where the
// bytes allow, so that a piece of valid text stays valid. Reading stops only
// at the end of the stream or on a failed read.
class CoreLineReader {
public:
    explicit CoreLineReader(CoreOutputPipe& pipe);

    // The next line or piece, valid until the next call; nullopt once reading
    // stopped and every byte read has been handed out.
    std::optional<std::string_view> next();

private:
    std::string_view takePiece();
    void compact();

    CoreOutputPipe& pipe_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t end_ = 0;      // one past the last byte read
    std::size_t scanned_ = 0;  // bytes from begin_ already known to hold no LF
    bool stopped_ = false;
};

// A line as text: valid UTF-8 stays exactly as it is; anything else was
// written in the OEM code page and is decoded from it (into `scratch`).
std::string_view lineText(std::string_view line, const OemTextDecoder& decoder, std::string& scratch);

// The two relays: every line into the log, tagged with its stream (standard
// output's as information, standard error's as warnings), until reading
// stops, then the "reader exited" line. Neither closes its pipe, and neither throws: a line
// the log refuses is dropped, counted and told at the end, and reading goes
// on.
void relayCoreStandardOutput(CoreOutputPipe& pipe, LogSink& log, const OemTextDecoder& decoder);
void relayCoreStandardError(CoreOutputPipe& pipe, LogSink& log, const OemTextDecoder& decoder);

}  // namespace brimlox
