// A conversation over an in-memory stream: whatever a client sends, in
// whatever pieces, nothing crashes, every complete line gets exactly one
// response line, and the stream is closed once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/line_answer.h"
#include "protocol/records.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"
#include "support/scripted_stream.h"
#include "support/stream_conversation.h"

using namespace brimlox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the client's bytes are cut into writes.
    const std::size_t piece = std::size_t{data[0]} % 64 + 1;
    const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

    testsupport::FakeClock clock;
    testsupport::RecordingCore core;
    testsupport::RecordingSink log;
    const ConnectionContext context{log, core, clock};
    testsupport::ScriptedStream stream(clock);
    for (std::size_t i = 0; i < sent.size(); i += piece) stream.send(std::string(sent.substr(i, piece)));

    testsupport::converseOver(stream, context);

    FUZZ_CHECK(stream.closeCount() == 1);
    const auto lines = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\n'));
    FUZZ_CHECK(stream.writes().size() == lines);
    for (const std::string& write : stream.writes()) {
        FUZZ_CHECK(!write.empty() && write.find('\n') == write.size() - 1);
        FUZZ_CHECK(decodeResponse(write).ok());
    }
    // The only log lines a client can cause here are those of start_clash.
    for (const auto& line : log.lines()) FUZZ_CHECK(line.level == "info" || line.level == "error");
    return 0;
}
