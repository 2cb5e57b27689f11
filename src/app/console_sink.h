#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "app/text_output.h"
#include "base/log_sink.h"

namespace brimlox {

// The log of debug mode: every entry becomes one line on the output,
//   <name>.<info|warn|error>(<event id>): <message>
// written in a single write. Close does nothing.
class ConsoleSink final : public LogSink {
public:
    ConsoleSink(std::string name, TextOutput& output) : name_(std::move(name)), output_(output) {}

    brimlox::Error Close() override { return {}; }
    brimlox::Error Error(std::uint32_t eventId, std::string_view message) override;
    brimlox::Error Info(std::uint32_t eventId, std::string_view message) override;
    brimlox::Error Warning(std::uint32_t eventId, std::string_view message) override;

    // The line written for one entry, line feed included.
    static std::string formatLine(std::string_view name, std::string_view kind, std::uint32_t eventId,
                                  std::string_view message);

private:
    brimlox::Error writeLine(std::string_view kind, std::uint32_t eventId, std::string_view message);

    const std::string name_;
    // The lock makes each line one unit even where the system would split a
    // long write, and gives the lines the order of the calls.
    std::mutex writeMutex_;  // guards writes to output_
    TextOutput& output_;
};

}  // namespace brimlox
