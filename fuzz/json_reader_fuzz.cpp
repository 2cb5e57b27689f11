// Whatever the reader accepts must survive a trip through the writer: written
// back out and read again it gives the same value, and writing that again
// gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "protocol/json.h"
#include "protocol/records.h"

namespace {

using namespace brimlox;

// Steps from sequence to sequence. A length of 0 has to end the walk, since i would never advance
// past it; empty text passes.
bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = validUtf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The payload as the writer puts it on the wire.
std::string compacted(std::string_view json) {
    std::string out;
    // Callers pass only payloads that a decoder has accepted, so a refusal by the writer here is a
    // broken property, not bad input.
    FUZZ_CHECK(!json::appendCompact(out, json).failed());
    return out;
}

// The check runs one way: text that fails json::validate must not decode as a request, while valid
// JSON may still be refused as one.
void checkRequest(std::string_view text, bool syntaxOk) {
    const Result<Request> request = decodeRequest(text);
    if (!syntaxOk) {
        FUZZ_CHECK(!request.ok());
        return;
    }
    if (!request.ok()) return;
    FUZZ_CHECK(isValidUtf8(request->command));
    const Result<std::string> line = encodeRequest(*request);
    FUZZ_CHECK(line.ok());
    // A line feed ends a message on the wire, so one inside the encoded request would cut it in
    // two.
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    const Result<Request> again = decodeRequest(*line);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->command == request->command);
    FUZZ_CHECK(again->timestamp == request->timestamp);
    // The writer compacts the payload, so { "a": 1 } is expected back as {"a":1}. An empty payload
    // bypasses compacted(), as it holds no JSON value to write.
    FUZZ_CHECK(again->payload == (request->payload.empty() ? std::string() : compacted(request->payload)));
    const Result<std::string> lineAgain = encodeRequest(*again);
    FUZZ_CHECK(lineAgain.ok() && *lineAgain == *line);
}

void checkPayload(std::string_view text) {
    const Result<StartClashPayload> payload = decodeStartClashPayload(text);
    if (!payload.ok()) return;
    const std::string encoded = encodeStartClashPayload(*payload);
    const Result<StartClashPayload> again = decodeStartClashPayload(encoded);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *payload);
    // Compares with the first encoding rather than the input text, whose spacing may differ.
    FUZZ_CHECK(encodeStartClashPayload(*again) == encoded);
}

// The code of that name, if a refusal may carry it.
std::optional<RefusalCode> refusalCodeNamed(std::string_view name) {
    for (const RefusalCodeEntry& entry : kRefusalCodes) {
        if (entry.name == name) return entry.code;
    }
    return std::nullopt;
}

// A response line written from what was read back: a refusal's text and
// code, or a status record, which the service writes without reading it
// again, must read back the same.
void checkResponse(std::string_view text) {
    const Result<Response> response = decodeResponse(text);
    if (!response.ok()) return;
    std::optional<CommandResult> written;
    std::optional<Result<ClashStatus>> status;
    if (!response->success) {
        const std::optional<RefusalCode> code = refusalCodeNamed(response->code);
        if (!code) return;
        written = CommandResult::refused(Refusal(*code, response->error));
    } else {
        status = decodeClashStatus(response->data);
        if (!status->ok()) return;
        written = CommandResult::succeeded(encodeClashStatus(**status));
    }
    const Result<std::string> line = encodeResponse(*written);
    FUZZ_CHECK(line.ok());
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    const Result<Response> again = decodeResponse(*line);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->success == response->success);
    if (!response->success) {
        FUZZ_CHECK(again->error == response->error);
        FUZZ_CHECK(again->code == response->code);
        FUZZ_CHECK(again->data.empty());
        return;
    }
    FUZZ_CHECK(again->data == written->data());
    FUZZ_CHECK(compacted(again->data) == again->data);
    const Result<ClashStatus> statusAgain = decodeClashStatus(again->data);
    FUZZ_CHECK(statusAgain.ok() && *statusAgain == **status);
}

// Any bytes written as a string come back as the same text with invalid
// UTF-8 mended, and mended text comes back unchanged.
void checkStringWriter(std::string_view text) {
    // Uses binaryPath to carry the string through encoder and decoder, with the other fields left
    // empty.
    const auto roundTrip = [](std::string_view value) {
        StartClashPayload payload{std::string(value), {}, {}};
        const Result<StartClashPayload> back = decodeStartClashPayload(encodeStartClashPayload(payload));
        FUZZ_CHECK(back.ok());
        return back->binaryPath;
    };
    const std::string once = roundTrip(text);
    FUZZ_CHECK(isValidUtf8(once));
    // Invalid input may come back changed, so only valid text is compared with its own result; the
    // next check holds for both.
    if (isValidUtf8(text)) FUZZ_CHECK(once == text);
    FUZZ_CHECK(roundTrip(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit size keeps zero bytes inside the input from ending the text.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool syntaxOk = !json::validate(text).failed();
    checkRequest(text, syntaxOk);
    checkPayload(text);
    checkResponse(text);
    checkStringWriter(text);
    return 0;
}
