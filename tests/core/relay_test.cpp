#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/output_relay.h"
#include "support/fake_core_platform.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testsupport::FakeOemDecoder;
using testsupport::FakePipe;
using testsupport::FakeResources;
using testsupport::RecordingSink;

// One input stream and the log lines it must give, whatever the size of the reads that deliver it.
struct RelayCase {
    const char* name;
    std::string input;
    std::vector<std::string> stdoutLines;  // as "level: message", "reader exited" line excluded
};

std::vector<RelayCase> relayCases() {
    // Exactly at the limit, so it stays one piece, and a CRLF after it still counts as the line's
    // end. With a CR but no LF before the end of the stream, the CR is content: the line is one
    // byte over, and the CR comes out as a piece of its own.
    const std::string longest(kCoreLineLimit, 'x');
    // One byte over the limit gives a piece of kCoreLineLimit bytes and then a piece of one. All
    // its bytes are equal, so tooLong.substr(1) can stand for the full first piece.
    const std::string tooLong(kCoreLineLimit + 1, 'y');
    // Also what the fake decoder is expected to return for the byte 0x82. Other high bytes come
    // back from it as bracketed hex, which makes a decoded line easy to tell from one that was
    // passed through.
    const std::string eAcute = "\xC3\xA9";
    // The NUL case passes explicit lengths, as a literal would otherwise end at the NUL: 5 bytes
    // go in, and 14 for the prefix, 8 for the two hex forms and 2 for NUL and z make 24. The
    // 70000-byte case gives two pieces only while kCoreLineLimit lies between 35000 and 69999.
    return {
        {"lines", "first\nsecond\n", {"info: [Clash] first", "info: [Clash] second"}},
        {"crlf stripped once", "a\r\nb\r\r\nc\rd\n", {"info: [Clash] a", "info: [Clash] b\r", "info: [Clash] c\rd"}},
        {"empty lines", "\n\r\n", {"info: [Clash] ", "info: [Clash] "}},
        {"last line without lf", "done\nno end", {"info: [Clash] done", "info: [Clash] no end"}},
        {"lone cr at the end stays", "end\r", {"info: [Clash] end\r"}},
        {"tun forms",
         "tunnel up\nTunnel\nTUN\nthe tUn\nTuN\n",
         {"info: [TUN ACTIVITY] tunnel up", "info: [TUN ACTIVITY] Tunnel", "info: [TUN ACTIVITY] TUN",
          "info: [Clash] the tUn", "info: [Clash] TuN"}},
        {"valid utf-8 kept as it is",
         "caf" + eAcute + " \xE2\x82\xAC\n",
         {"info: [Clash] caf" + eAcute + " \xE2\x82\xAC"}},
        {"oem line decoded", "caf\x82\n", {"info: [Clash] caf" + eAcute}},
        {"oem decoding is per line",
         "caf\x82\ncaf" + eAcute + "\n",
         {"info: [Clash] caf" + eAcute, "info: [Clash] caf" + eAcute}},
        // One invalid byte makes the whole line OEM text, valid-looking pairs included.
        {"whole line decoded", eAcute + "\x82\n", {"info: [Clash] <c3><a9>" + eAcute}},
        {"nul and high bytes", std::string("\xff\xfe\x00z\n", 5), {std::string("info: [Clash] <ff><fe>\x00z", 24)}},
        {"tun in an oem line", "Tun \x82\n", {"info: [TUN ACTIVITY] Tun " + eAcute}},
        {"longest line relayed", longest + "\nafter\n", {"info: [Clash] " + longest, "info: [Clash] after"}},
        {"longest line with cr", longest + "\r\nafter\n", {"info: [Clash] " + longest, "info: [Clash] after"}},
        {"limit-size last line relayed", longest, {"info: [Clash] " + longest}},
        {"over-long line in pieces, then on",
         "before\n" + tooLong + "\nafter\n",
         {"info: [Clash] before", "info: [Clash] " + tooLong.substr(1), "info: [Clash] y", "info: [Clash] after"}},
        {"over-long line with cr", tooLong + "\r\n", {"info: [Clash] " + tooLong.substr(1), "info: [Clash] y"}},
        {"over-long last line in pieces", tooLong, {"info: [Clash] " + tooLong.substr(1), "info: [Clash] y"}},
        {"limit and a cr at the end of the stream", longest + "\r", {"info: [Clash] " + longest, "info: [Clash] \r"}},
        {"70000 bytes then more",
         std::string(70000, 'z') + "\nnext\n",
         {"info: [Clash] " + std::string(kCoreLineLimit, 'z'),
          "info: [Clash] " + std::string(70000 - kCoreLineLimit, 'z'), "info: [Clash] next"}},
        {"three pieces",
         std::string(2 * kCoreLineLimit + 5, 'p') + "\n",
         {"info: [Clash] " + std::string(kCoreLineLimit, 'p'), "info: [Clash] " + std::string(kCoreLineLimit, 'p'),
          "info: [Clash] ppppp"}},
        // A cut that would split a UTF-8 sequence moves before it, so both
        // pieces stay valid text.
        {"cut before a two-byte sequence",
         std::string(kCoreLineLimit - 1, 'a') + eAcute + "b\n",
         {"info: [Clash] " + std::string(kCoreLineLimit - 1, 'a'), "info: [Clash] " + eAcute + "b"}},
        {"cut before a three-byte sequence",
         std::string(kCoreLineLimit - 2, 'a') + "\xE2\x82\xAC\n",
         {"info: [Clash] " + std::string(kCoreLineLimit - 2, 'a'), "info: [Clash] \xE2\x82\xAC"}},
        {"cut right after a whole sequence stays",
         std::string(kCoreLineLimit - 2, 'a') + eAcute + "bc\n",
         {"info: [Clash] " + std::string(kCoreLineLimit - 2, 'a') + eAcute, "info: [Clash] bc"}},
        {"oem bytes are cut at the limit",
         std::string(kCoreLineLimit - 1, 'a') + "\x82\x82\n",
         {"info: [Clash] " + std::string(kCoreLineLimit - 1, 'a') + eAcute, "info: [Clash] " + eAcute}},
        {"tun marking per piece",
         std::string(kCoreLineLimit, 'a') + "TUN\n",
         {"info: [Clash] " + std::string(kCoreLineLimit, 'a'), "info: [TUN ACTIVITY] TUN"}},
    };
}

TEST(RelayTest, StdoutLinesForEveryChunking) {
    for (const RelayCase& c : relayCases()) {
        // One byte per read splits each CRLF and each multi-byte sequence, 7 moves the breaks to
        // shifting places within the lines, and SIZE_MAX puts no practical cap on a read.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
            if (chunk == 1 && c.input.size() > 1000) continue;  // one byte per read adds nothing there
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            FakeResources resources;
            FakePipe pipe(resources, chunk);
            pipe.write(c.input);
            // The relay runs on this thread, so the end must be in place before it starts;
            // otherwise it would wait for more bytes and never return.
            pipe.endStream();
            RecordingSink log;
            FakeOemDecoder decoder;
            relayCoreStandardOutput(pipe, log, decoder);
            std::vector<std::string> expected = c.stdoutLines;
            // The exit line comes once and last, also when the stream stopped without an LF.
            // Comparing whole lists catches extra and reordered lines too.
            expected.push_back("info: [Clash stdout reader exited]");
            EXPECT_EQ(log.texts(), expected);
        }
    }
}

TEST(RelayTest, ValidUtf8NeverReachesTheDecoder) {
    FakeResources resources;
    FakePipe pipe(resources);
    pipe.write("plain\ncaf\xC3\xA9\n\xF0\x9F\x98\x80\n\n");
    pipe.endStream();
    RecordingSink log;
    FakeOemDecoder decoder;
    relayCoreStandardOutput(pipe, log, decoder);
    // Plain and empty lines would look the same after decoding, so only the call count proves that
    // the decoder was left out.
    EXPECT_EQ(decoder.calls.load(), 0);
    // Four lines, counting the empty one at the end, plus the exit line.
    EXPECT_EQ(log.texts().size(), 5u);
}

// The core's lines carry their stream, so the event log's budget can count
// them; the relay's own last lines are the service's, always written.
TEST(RelayTest, EachLineIsTaggedWithItsStreamAndTheRelaysOwnLinesAsTheServices) {
    using Line = RecordingSink::Line;
    FakeResources resources;
    FakePipe out(resources);
    out.write("tun up\nplain\n");
    out.endStream();
    FakePipe err(resources);
    err.write("oops\n");
    err.endStream();
    RecordingSink log;
    FakeOemDecoder decoder;
    relayCoreStandardOutput(out, log, decoder);
    relayCoreStandardError(err, log, decoder);
    const std::vector<Line> expected{
        {"info", "[TUN ACTIVITY] tun up", LogSource::CoreOutput},
        {"info", "[Clash] plain", LogSource::CoreOutput},
        {"info", "[Clash stdout reader exited]", LogSource::Service},
        {"warn", "[Clash ERR] oops", LogSource::CoreError},
        {"info", "[Clash stderr reader exited]", LogSource::Service},
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(RelayTest, StderrLinesAreWarningsDecodedAndNeverTun) {
    FakeResources resources;
    // Five bytes per read break the first line after "TUN d", so it has to be put together from
    // two reads.
    FakePipe pipe(resources, 5);
    pipe.write("TUN down\r\n\ncaf\x82\nlast");
    pipe.endStream();
    RecordingSink log;
    FakeOemDecoder decoder;
    relayCoreStandardError(pipe, log, decoder);
    // "TUN down" keeps the plain error prefix here, though standard output would mark it as TUN
    // activity. The exit line is info even though the lines before it are warnings.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warn: [Clash ERR] TUN down", "warn: [Clash ERR] ",
                                                     "warn: [Clash ERR] caf\xC3\xA9", "warn: [Clash ERR] last",
                                                     "info: [Clash stderr reader exited]"}));
}

TEST(RelayTest, ClosingThePipeEndsABlockedRelayAfterLinesAlreadyRead) {
    FakeResources resources;
    FakePipe pipe(resources);
    RecordingSink log;
    FakeOemDecoder decoder;
    // Needs its own thread, because the relay waits in a read until bytes arrive or the pipe is
    // closed.
    std::thread relay([&] { relayCoreStandardOutput(pipe, log, decoder); });
    pipe.write("whole\npartial");
    // Seeing the first line proves that the relay is running before the close. "partial" has no LF
    // yet, so it can only come out once the pipe ends.
    ASSERT_TRUE(log.waitFor([](const auto& line) { return line.message == "[Clash] whole"; }, std::chrono::seconds(5)));
    pipe.close();
    // Joining first makes sure that the last piece and the exit line are in the log before it is
    // compared.
    relay.join();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info: [Clash] whole", "info: [Clash] partial",
                                                     "info: [Clash stdout reader exited]"}));
}

// The pipe is closed once the core's end has been observed; what the core
// wrote before that (its last words on a stop) is still relayed, what comes
// after is not.
TEST(RelayTest, ClosingThePipeKeepsWhatItHeldAndDropsWhatComesLater) {
    FakeResources resources;
    FakePipe pipe(resources, 3);
    pipe.write("goodbye\nlast words");
    pipe.close();
    // If these bytes were read, "late" would show up as a line of its own.
    pipe.write("\nlate\n");
    RecordingSink log;
    FakeOemDecoder decoder;
    relayCoreStandardOutput(pipe, log, decoder);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info: [Clash] goodbye", "info: [Clash] last words",
                                                     "info: [Clash stdout reader exited]"}));
}

// A sink that refuses every line holding "boom" (as an event log out of
// memory would), or every line at all.
class ThrowingSink final : public LogSink {
public:
    explicit ThrowingSink(bool refuseAll = false) : refuseAll_(refuseAll) {}
    void write(LogLevel level, LogSource source, std::string_view message) override {
        if (refuseAll_ || message.find("boom") != std::string_view::npos) throw std::bad_alloc();
        recorded.write(level, source, message);
    }
    void close() override {}
    RecordingSink recorded;

private:
    const bool refuseAll_;
};

// A line the sink refuses is dropped and counted, and the relay reads on to
// the end of the stream, so the core is never left writing into a full pipe.
TEST(RelayTest, LinesTheSinkRefusesAreDroppedCountedAndReadingGoesOn) {
    using Relay = void (*)(CoreOutputPipe&, LogSink&, const OemTextDecoder&);
    struct Case {
        const char* name;
        Relay relay;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"stdout",
         relayCoreStandardOutput,
         {"info: [Clash] first", "info: [TUN ACTIVITY] tun up", "info: [Clash] last",
          "warn: [Clash stdout reader dropped 1002 line(s) that could not be logged]",
          "info: [Clash stdout reader exited]"}},
        {"stderr",
         relayCoreStandardError,
         {"warn: [Clash ERR] first", "warn: [Clash ERR] tun up", "warn: [Clash ERR] last",
          "warn: [Clash stderr reader dropped 1002 line(s) that could not be logged]",
          "info: [Clash stderr reader exited]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResources resources;
        FakePipe pipe(resources, 4096);
        std::string many;
        for (int i = 0; i < 1000; ++i) many += "boom " + std::to_string(i) + "\n";
        pipe.write("first\nboom\ntun up\n" + many + "boom\nlast\n");
        pipe.endStream();
        ThrowingSink log;
        FakeOemDecoder decoder;
        c.relay(pipe, log, decoder);
        EXPECT_EQ(log.recorded.texts(), c.expected);
    }
}

TEST(RelayTest, RelayEndsQuietlyWhenTheSinkRefusesEverything) {
    FakeResources resources;
    FakePipe pipe(resources);
    pipe.write("one\ntwo\n");
    pipe.endStream();
    ThrowingSink log(true);
    FakeOemDecoder decoder;
    EXPECT_NO_THROW(relayCoreStandardOutput(pipe, log, decoder));
    EXPECT_NO_THROW(relayCoreStandardError(pipe, log, decoder));
}

}  // namespace
}  // namespace brimlox
