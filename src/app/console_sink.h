#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "base/text_output.h"

namespace brimlox {

// The log of debug mode: every entry becomes one line on the output,
//   <name>.<info|warn|error>(<event id>): <message>
// written in a single write. A message that holds line feeds (a path a
// client sent, say) goes on in continuation lines that begin "    | ", so it
// can never show a line that looks like a record of its own. Closing it does
// nothing.
class ConsoleSink final : public LogSink {
public:
    ConsoleSink(std::string name, TextOutput& output) : name_(std::move(name)), output_(output) {}

    // Every line, whatever its source, at its level.
    void write(LogLevel level, LogSource source, std::string_view message) override;
    void close() override {}

private:
    void writeLine(std::string_view kind, std::string_view message);

    const std::string name_;
    // The lock makes each line one unit even where the system would split a
    // long write, and gives the lines the order of the calls.
    std::mutex writeMutex_;  // guards writes to output_
    TextOutput& output_;
};

}  // namespace brimlox
