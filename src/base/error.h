#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brimlox {

// The outcome of an operation that can fail. A default-constructed Error is
// success; a failure carries the text that ends up in a log line, a client's
// response or a fatal console line, and the system's code when one caused it.
// There is no conversion to bool: `if (error.failed())` says which way the
// test goes, where `if (error)` would read as "if it worked".
class [[nodiscard]] Error {
public:
    Error() = default;

    static Error failure(std::string message, std::uint32_t systemCode = 0) {
        Error error;
        error.failed_ = true;
        error.message_ = std::move(message);
        error.systemCode_ = systemCode;
        return error;
    }

    bool failed() const noexcept { return failed_; }
    bool ok() const noexcept { return !failed_; }
    const std::string& message() const noexcept { return message_; }
    std::uint32_t systemCode() const noexcept { return systemCode_; }

private:
    bool failed_ = false;
    std::string message_;
    std::uint32_t systemCode_ = 0;
};

// A value or the Error that kept it from being made. Read with the same two
// named checks as Error. E is what a failure carries when an Error says too
// little (a refusal with its code, for instance).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    bool failed() const noexcept { return !ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

}  // namespace brimlox
