#pragma once

#include <cstddef>
#include <utility>

#include "base/error.h"

namespace brimlox {

// The outcome of one read from a stream of bytes: one of the core's output
// pipes, or a test's scripted connection. Made through the named
// constructors below.
struct ReadOutcome {
    // Pending: no bytes yet, and the stream keeps its read in flight; the
    // next read continues it.
    enum class Kind { Data, EndOfStream, Failed, Pending };
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;  // with Data: how many bytes were stored, at least 1
    Error error;            // with Failed: the reason, e.g. the deadline's time-out text

    static ReadOutcome data(std::size_t bytes) { return {Kind::Data, bytes, {}}; }
    static ReadOutcome endOfStream() { return {Kind::EndOfStream, 0, {}}; }
    static ReadOutcome failed(Error error) { return {Kind::Failed, 0, std::move(error)}; }
    static ReadOutcome pending() { return {Kind::Pending, 0, {}}; }
};

}  // namespace brimlox
