#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log_sink.h"
#include "core/core_platform.h"

namespace brimlox {

// The most a line may hold before its line feed, a carriage return included.
inline constexpr std::size_t kCoreLineLimit = 65535;

// Splits a pipe's bytes into lines. A line ends at LF; one CR directly before
// the LF is dropped; bytes after the last LF form a last line when the stream
// ends or a read fails. Reading stops for good once kCoreLineLimit + 1 bytes
// have gathered without an LF, and those bytes are dropped.
class CoreLineReader {
public:
    explicit CoreLineReader(CoreOutputPipe& pipe);

    // The next line, valid until the next call; nullopt once reading stopped.
    std::optional<std::string_view> next();

private:
    void compact();

    CoreOutputPipe& pipe_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;    // first byte not yet handed out
    std::size_t end_ = 0;      // one past the last byte read
    std::size_t scanned_ = 0;  // bytes from begin_ already known to hold no LF
    bool stopped_ = false;
};

// Whether a standard-output line reports on the TUN adapter.
bool isTunLine(std::string_view line) noexcept;

// The two relays: every line into the log until reading stops, then the
// "reader exited" line. Neither closes its pipe.
void relayCoreStandardOutput(CoreOutputPipe& pipe, LogSink& log);
void relayCoreStandardError(CoreOutputPipe& pipe, LogSink& log);

}  // namespace brimlox
