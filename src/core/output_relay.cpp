#include "core/output_relay.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/constants.h"
#include "base/text.h"
#include "service/core_lines.h"

namespace brimlox {
namespace {

constexpr unsigned char kLineFeed = '\n';
// Several lines' worth per read, so a busy core costs few system calls; the
// line limit is enforced on the bytes, not by the buffer's size.
constexpr std::size_t kReadBufferSize = 4 * (kCoreLineLimit + 1);
constexpr char kCarriageReturn = '\r';

constexpr std::string_view kStdoutExited = "[Clash stdout reader exited]";
constexpr std::string_view kStderrExited = "[Clash stderr reader exited]";

// One line's message, built in a buffer that is reused so a busy core does
// not cost an allocation per line.
std::string_view prefixed(std::string& message, std::string_view prefix, std::string_view line) {
    message.assign(prefix);
    message.append(line);
    return message;
}

}  // namespace

CoreLineReader::CoreLineReader(CoreOutputPipe& pipe) : pipe_(pipe), buffer_(kReadBufferSize) {}

void CoreLineReader::compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

std::string_view CoreLineReader::takePiece() {
    const char* const at = buffer_.data() + begin_;
    const std::string_view held(at, end_ - begin_);
    std::size_t cut = std::min(held.size(), kCoreLineLimit);
    // A cut inside a well-formed UTF-8 sequence moves back to its first byte.
    if (cut < held.size() && (static_cast<unsigned char>(held[cut]) & 0xC0) == 0x80) {
        for (std::size_t back = 1; back <= 3 && back < cut; ++back) {
            const std::size_t lead = cut - back;
            if ((static_cast<unsigned char>(held[lead]) & 0xC0) == 0x80) continue;
            if (validUtf8SequenceLength(held.substr(lead)) > back) cut = lead;
            break;
        }
    }
    begin_ += cut;
    scanned_ = 0;
    return held.substr(0, cut);
}

std::optional<std::string_view> CoreLineReader::next() {
    for (;;) {
        const char* const base = buffer_.data();
        const char* const found = findMatchingByte(base + begin_ + scanned_, base + end_, 0, kLineFeed);
        if (found != base + end_) {
            const std::size_t lineFeed = static_cast<std::size_t>(found - base);
            std::size_t lineEnd = lineFeed;
            if (lineEnd > begin_ && base[lineEnd - 1] == kCarriageReturn) --lineEnd;
            if (lineEnd - begin_ > kCoreLineLimit) return takePiece();
            const std::string_view line(base + begin_, lineEnd - begin_);
            begin_ = lineFeed + 1;
            scanned_ = 0;
            return line;
        }
        const std::size_t held = end_ - begin_;
        scanned_ = held;
        // More than a line's worth without a line feed is over-long, unless it
        // ends in the CR of a line of exactly the limit whose LF comes next.
        const bool mayEndLineAtLimit = held == kCoreLineLimit + 1 && base[end_ - 1] == kCarriageReturn;
        if (held > kCoreLineLimit && (stopped_ || !mayEndLineAtLimit)) return takePiece();
        if (stopped_) {
            if (held == 0) return std::nullopt;
            begin_ = end_;
            return std::string_view(base + end_ - held, held);
        }
        if (end_ == buffer_.size()) compact();
        const ReadOutcome outcome = pipe_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
        if (outcome.kind == ReadOutcome::Kind::Data) {
            end_ += outcome.bytes;
        } else {
            stopped_ = true;
        }
    }
}

std::string_view lineText(std::string_view line, const OemTextDecoder& decoder, std::string& scratch) {
    if (isValidUtf8(line)) return line;
    scratch = decoder.toUtf8(line);
    return scratch;
}

namespace {

// Relays every line of `stream` into the log until reading stops, prefixed
// as the service writes the core's lines and at the stream's level. A line
// that cannot be logged (no memory for its text, a sink that throws) is
// dropped and counted, and reading goes on: a relay that stopped would leave
// the pipe unread, and the core would block once it is full. The count is
// told once, before the "reader exited" line.
void relayLines(CoreOutputPipe& pipe, LogSink& log, const OemTextDecoder& decoder, LogSource stream, LogLevel level,
                std::string_view streamName, std::string_view exited) noexcept {
    std::uint64_t dropped = 0;
    try {
        CoreLineReader reader(pipe);
        std::string message, decoded;
        while (const auto line = reader.next()) {
            try {
                const std::string_view text = lineText(*line, decoder, decoded);
                log.write(level, stream, prefixed(message, coreLinePrefix(stream, text), text));
            } catch (...) {
                ++dropped;
            }
        }
    } catch (...) {
        // No memory for the reading buffer: nothing could be read at all.
    }
    try {
        if (dropped > 0) {
            log.warning("[Clash " + std::string(streamName) + " reader dropped " + std::to_string(dropped) +
                        " line(s) that could not be logged]");
        }
        log.info(exited);
    } catch (...) {
        // The sink is at fault for these lines too; the relay ends all the same.
    }
}

}  // namespace

void relayCoreStandardOutput(CoreOutputPipe& pipe, LogSink& log, const OemTextDecoder& decoder) {
    relayLines(pipe, log, decoder, LogSource::CoreOutput, LogLevel::Info, "stdout", kStdoutExited);
}

void relayCoreStandardError(CoreOutputPipe& pipe, LogSink& log, const OemTextDecoder& decoder) {
    relayLines(pipe, log, decoder, LogSource::CoreError, LogLevel::Warning, "stderr", kStderrExited);
}

}  // namespace brimlox
