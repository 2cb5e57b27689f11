#include "app/console_sink.h"

namespace brimlox {

std::string ConsoleSink::formatLine(std::string_view name, std::string_view kind, std::uint32_t eventId,
                                    std::string_view message) {
    std::string line;
    line.reserve(name.size() + kind.size() + message.size() + 20);
    line.append(name).append(".").append(kind).append("(").append(std::to_string(eventId)).append("): ");
    line.append(message).append("\n");
    return line;
}

brimlox::Error ConsoleSink::writeLine(std::string_view kind, std::uint32_t eventId, std::string_view message) {
    const std::string line = formatLine(name_, kind, eventId, message);
    std::lock_guard lock(writeMutex_);
    output_.write(line);
    return {};
}

brimlox::Error ConsoleSink::Error(std::uint32_t eventId, std::string_view message) {
    return writeLine("error", eventId, message);
}
brimlox::Error ConsoleSink::Info(std::uint32_t eventId, std::string_view message) {
    return writeLine("info", eventId, message);
}
brimlox::Error ConsoleSink::Warning(std::uint32_t eventId, std::string_view message) {
    return writeLine("warn", eventId, message);
}

}  // namespace brimlox
