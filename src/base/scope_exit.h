#pragma once

#include <utility>

namespace brimlox {

// Runs a cleanup that has no natural owner when the scope ends. What a value
// needs on release belongs in a typed owner (base/unique_handle_win.h)
// instead; this is for steps such as closing the child's ends of pipes
// whatever way a launch leaves.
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
