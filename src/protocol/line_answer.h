#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/constants.h"
#include "base/log_sink.h"
#include "protocol/core_control.h"
#include "protocol/records.h"

namespace brimlox {

inline constexpr std::string_view kInvalidRequestPrefix = "Invalid request: ";
inline constexpr std::string_view kStaleRequestError = "Request timestamp invalid or expired";
inline constexpr std::string_view kReadFailurePrefix = "Failed to read request: ";
inline constexpr std::string_view kMarshalFailurePrefix = "Failed to marshal response: ";
inline constexpr std::string_view kSendFailurePrefix = "Failed to send response: ";

// What a connection needs from the rest of the service. The three references
// outlive every connection and accept calls from many connections at once.
// The two timeouts are the protocol's own unless a test shortens them. Each
// connection keeps its own copy, and a core command is run with the copy of
// the connection that asked for it: what is known of the requesting client
// belongs here. The client, when known, lives as long as the connection.
struct ConnectionContext {
    LogSink& log;
    CoreControl& core;
    Clock& clock;
    // How long a client may take to deliver a request line, counted from
    // the previous response (or from connecting).
    std::chrono::nanoseconds lineTimeout = kRequestLineTimeout;
    // How long a client may take to read a response, counted from the
    // start of its write.
    std::chrono::nanoseconds responseTimeout = kRequestLineTimeout;
    const RequestClient* client = nullptr;
    // The lines get_log answers from; none are kept when absent.
    const LogHistory* history = nullptr;
    // How many core commands are queued or running, counted by whoever runs
    // them; when absent, every core command goes where it may wait.
    const std::atomic<std::size_t>* coreCommandsUnderWay = nullptr;

    // No core command runs or waits to run: one that the manager can answer
    // without waiting (a status) overtakes nobody if answered at once.
    bool coreIdle() const { return coreCommandsUnderWay != nullptr && coreCommandsUnderWay->load() == 0; }

    // The deadline of a line that begins now.
    MonotonicTime lineDeadline() const { return clock.monotonicNow() + lineTimeout; }
    // The deadline of a response whose write begins now: measured from the
    // write's start, so a slow command takes nothing from it. A response not
    // taken by then is told with responseNotTaken and the connection closes,
    // since a client that never reads would otherwise hold it for ever.
    MonotonicTime responseDeadline() const { return clock.monotonicNow() + responseTimeout; }
    void responseNotTaken(std::string_view reason) const;
    // A read that failed or whose deadline passed; the connection closes.
    void readFailed(std::string_view reason) const;
};

struct ProtocolCommand;

// A request that has been decoded and found fresh, with its command's row of
// the command table, looked up once.
struct RoutedRequest {
    Request request;
    const ProtocolCommand* command = nullptr;
};

// What a complete request line comes to, decided on the thread that read it.
// Made through the named constructors below.
struct LineAnswer {
    // Respond: write responseLine now. Silent: nothing is written (the
    // response could not be encoded, which has been logged). CoreCommand:
    // the request goes through the core manager, which may keep it waiting
    // behind a start or stop, so it is run elsewhere with
    // respondToCoreCommand.
    enum class Kind { Respond, Silent, CoreCommand };
    Kind kind = Kind::Silent;
    std::string responseLine;  // with Respond: the encoded response and its line feed
    RoutedRequest request;     // with CoreCommand

    static LineAnswer respond(std::string line) { return {Kind::Respond, std::move(line), {}}; }
    static LineAnswer silent() { return {Kind::Silent, {}, {}}; }
    static LineAnswer coreCommand(RoutedRequest request) { return {Kind::CoreCommand, {}, std::move(request)}; }
};

// Answers one complete request line (with its line feed), decoding it once:
// the decoding, the freshness rule (wall clock read after decoding), then
// the command, unless it is one for the core manager.
LineAnswer answerLine(std::string_view line, const ConnectionContext& context);

// Runs a core command that answerLine handed out and returns its response
// line, or nothing when the response could not be encoded (logged).
std::optional<std::string> respondToCoreCommand(const RoutedRequest& request, const ConnectionContext& context);

// The refusal of a request whose timestamp is outside the window around
// nowSeconds: with the service's time and the window, so that a client can
// set its clock right and ask again at once.
Refusal staleTimestampRefusal(std::int64_t nowSeconds);

// A line past the cap: its refusal's response line, and the read failure
// it is logged as once the refusal's write has ended; the connection then
// closes.
std::string tooLongLineRefusal();
void logTooLongLine(const ConnectionContext& context);

}  // namespace brimlox
