#include "app/console_sink.h"

#include "base/constants.h"

namespace brimlox {

void ConsoleSink::writeLine(std::string_view kind, std::string_view message) {
    std::string line;
    line.reserve(name_.size() + kind.size() + message.size() + 20);
    line.append(name_).append(".").append(kind).append("(").append(std::to_string(kEventId)).append("): ");
    line.append(message).append("\n");
    std::lock_guard lock(writeMutex_);
    output_.write(line);
}

void ConsoleSink::info(std::string_view message) { writeLine("info", message); }
void ConsoleSink::warning(std::string_view message) { writeLine("warn", message); }
void ConsoleSink::error(std::string_view message) { writeLine("error", message); }

}  // namespace brimlox
