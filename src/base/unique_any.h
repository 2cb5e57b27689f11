#pragma once

#include <utility>

namespace brimlox {

// Owns one value that must be released exactly once: a system handle, a
// registry key, a service-manager connection. Copies are deleted; ownership
// moves explicitly (release()). What "empty" is, which values are valid and
// how a value is released is the Traits' business:
//
//   struct SomeTraits {
//       using Value = ...;
//       static Value empty() noexcept;
//       static bool isValid(Value value) noexcept;
//       void close(Value value) noexcept;  // may be static, or use the traits' own state
//   };
//
// Traits with state (say, the seam a handle must be closed through) are
// passed with the value; stateless ones cost nothing.
template <typename Traits>
class UniqueAny {
public:
    using Value = typename Traits::Value;

    UniqueAny() noexcept = default;
    explicit UniqueAny(Value value, Traits traits = Traits()) noexcept : traits_(std::move(traits)), value_(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : traits_(other.traits_), value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) {
            reset();
            traits_ = other.traits_;
            value_ = other.release();
        }
        return *this;
    }
    ~UniqueAny() { reset(); }

    Value get() const noexcept { return value_; }
    bool valid() const noexcept { return Traits::isValid(value_); }
    explicit operator bool() const noexcept { return valid(); }

    // For out-parameters of system calls: releases the current value first.
    Value* put() noexcept {
        reset();
        return &value_;
    }

    Value release() noexcept { return std::exchange(value_, Traits::empty()); }

    void reset(Value value = Traits::empty()) noexcept {
        const Value old = std::exchange(value_, value);
        if (Traits::isValid(old)) traits_.close(old);
    }

private:
    [[no_unique_address]] Traits traits_{};
    Value value_ = Traits::empty();
};

}  // namespace brimlox
