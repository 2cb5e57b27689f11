#include "app/console_sink.h"

#include "base/constants.h"

namespace brimlox {

namespace {

// Every line a message adds after its first begins with this, which no
// record's first line does (they begin with the sink's name), so text inside
// a message can never pass for a record of its own.
constexpr std::string_view kContinuationMarker = "    | ";

// The message with each line feed starting an indented continuation line.
// A carriage return right before a line feed is dropped: it would only end
// the console line a second time.
void appendIndented(std::string& line, std::string_view message) {
    for (;;) {
        const std::size_t lineFeed = message.find('\n');
        std::string_view part = message.substr(0, lineFeed);
        if (lineFeed == std::string_view::npos) {
            line.append(part);
            return;
        }
        if (part.ends_with('\r')) part.remove_suffix(1);
        line.append(part).append("\n").append(kContinuationMarker);
        message.remove_prefix(lineFeed + 1);
    }
}

// The level as a line names it.
std::string_view consoleKind(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warn";
    case LogLevel::Error: return "error";
    }
    return "info";
}

}  // namespace

void ConsoleSink::writeLine(std::string_view kind, std::string_view message) {
    std::string line;
    line.reserve(name_.size() + kind.size() + message.size() + 20);
    line.append(name_).append(".").append(kind).append("(").append(std::to_string(kEventId)).append("): ");
    appendIndented(line, message);
    line.append("\n");
    std::lock_guard lock(writeMutex_);
    output_.write(line);
}

void ConsoleSink::write(LogLevel level, LogSource, std::string_view message) { writeLine(consoleKind(level), message); }

}  // namespace brimlox
