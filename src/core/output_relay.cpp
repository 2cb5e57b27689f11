#include "core/output_relay.h"

#include <cstring>
#include <string>

#include "base/constants.h"

namespace brimlox {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';

constexpr std::string_view kTunPrefix = "[TUN ACTIVITY] ";
constexpr std::string_view kStdoutPrefix = "[Clash] ";
constexpr std::string_view kStderrPrefix = "[Clash ERR] ";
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

CoreLineReader::CoreLineReader(CoreOutputPipe& pipe) : pipe_(pipe), buffer_(kCoreLineLimit + 1) {}

void CoreLineReader::compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

std::optional<std::string_view> CoreLineReader::next() {
    while (!stopped_) {
        const char* const base = buffer_.data();
        const void* found = std::memchr(base + begin_ + scanned_, kLineFeed, end_ - begin_ - scanned_);
        if (found != nullptr) {
            const std::size_t lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - base);
            std::size_t lineEnd = lineFeed;
            if (lineEnd > begin_ && base[lineEnd - 1] == kCarriageReturn) --lineEnd;
            const std::string_view line(base + begin_, lineEnd - begin_);
            begin_ = lineFeed + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = end_ - begin_;
        if (scanned_ == buffer_.size()) {
            // A whole buffer without a line feed: the line is over the limit.
            stopped_ = true;
            return std::nullopt;
        }
        if (end_ == buffer_.size()) compact();

        const ReadOutcome outcome = pipe_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
        if (outcome.kind == ReadOutcome::Kind::Data) {
            end_ += outcome.bytes;
            continue;
        }
        stopped_ = true;
        if (begin_ < end_) {
            const std::string_view last(buffer_.data() + begin_, end_ - begin_);
            begin_ = end_;
            return last;
        }
    }
    return std::nullopt;
}

bool isTunLine(std::string_view line) noexcept {
    return line.find("TUN") != std::string_view::npos || line.find("Tun") != std::string_view::npos ||
           line.find("tun") != std::string_view::npos;
}

void relayCoreStandardOutput(CoreOutputPipe& pipe, LogSink& log) {
    CoreLineReader reader(pipe);
    std::string message;
    while (const auto line = reader.next()) {
        log.Info(kEventId, prefixed(message, isTunLine(*line) ? kTunPrefix : kStdoutPrefix, *line));
    }
    log.Info(kEventId, kStdoutExited);
}

void relayCoreStandardError(CoreOutputPipe& pipe, LogSink& log) {
    CoreLineReader reader(pipe);
    std::string message;
    while (const auto line = reader.next()) log.Warning(kEventId, prefixed(message, kStderrPrefix, *line));
    log.Info(kEventId, kStderrExited);
}

}  // namespace brimlox
