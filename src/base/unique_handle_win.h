#pragma once

#include <windows.h>

#include <utility>

namespace brimlox {

// Owns one Win32 handle-like value and closes it exactly once. Copies are
// deleted; ownership moves explicitly. Closing keeps the thread's last error,
// so a failure code read after a handle went out of scope is still the one of
// the call that failed.
template <typename T, auto CloseFn, T Invalid>
class UniqueAny {
public:
    UniqueAny() noexcept = default;
    explicit UniqueAny(T value) noexcept : value_(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    T get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Invalid; }
    explicit operator bool() const noexcept { return valid(); }

    // For out-parameters of API calls: closes the current value first.
    T* put() noexcept {
        reset();
        return &value_;
    }

    T release() noexcept { return std::exchange(value_, Invalid); }

    void reset(T value = Invalid) noexcept {
        T old = std::exchange(value_, value);
        if (old != Invalid) {
            const DWORD lastError = ::GetLastError();
            CloseFn(old);
            ::SetLastError(lastError);
        }
    }

private:
    T value_ = Invalid;
};

namespace detail {
inline void closeHandle(HANDLE handle) noexcept { ::CloseHandle(handle); }
inline void closeServiceHandle(SC_HANDLE handle) noexcept { ::CloseServiceHandle(handle); }
inline void closeKey(HKEY key) noexcept { ::RegCloseKey(key); }
inline void deregisterEventSource(HANDLE handle) noexcept { ::DeregisterEventSource(handle); }
}  // namespace detail

// Handles whose empty value is null: processes, threads, events, jobs, tokens.
using UniqueHandle = UniqueAny<HANDLE, detail::closeHandle, nullptr>;
// Files and pipe instances from CreateFileW / CreateNamedPipeW, whose empty
// value is INVALID_HANDLE_VALUE. (The template argument cannot be a cast
// pointer constant, so the wrapper compares against the sentinel itself.)
class UniqueFileHandle {
public:
    UniqueFileHandle() noexcept = default;
    explicit UniqueFileHandle(HANDLE value) noexcept : value_(value) {}
    UniqueFileHandle(const UniqueFileHandle&) = delete;
    UniqueFileHandle& operator=(const UniqueFileHandle&) = delete;
    UniqueFileHandle(UniqueFileHandle&& other) noexcept : value_(other.release()) {}
    UniqueFileHandle& operator=(UniqueFileHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFileHandle() { reset(); }

    HANDLE get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != INVALID_HANDLE_VALUE && value_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    HANDLE release() noexcept { return std::exchange(value_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE value = INVALID_HANDLE_VALUE) noexcept {
        HANDLE old = std::exchange(value_, value);
        if (old != INVALID_HANDLE_VALUE && old != nullptr) {
            const DWORD lastError = ::GetLastError();
            ::CloseHandle(old);
            ::SetLastError(lastError);
        }
    }

private:
    HANDLE value_ = INVALID_HANDLE_VALUE;
};
using UniqueServiceHandle = UniqueAny<SC_HANDLE, detail::closeServiceHandle, nullptr>;
using UniqueKey = UniqueAny<HKEY, detail::closeKey, nullptr>;
using UniqueEventSource = UniqueAny<HANDLE, detail::deregisterEventSource, nullptr>;

// Runs a cleanup that has no natural owner when the scope ends.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (active_) f_();
    }
    void dismiss() noexcept { active_ = false; }

private:
    F f_;
    bool active_ = true;
};

}  // namespace brimlox
