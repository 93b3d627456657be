// Runs a clean-up however a scope ends, unless dismissed.
#pragma once

#include <utility>

namespace velq::base {

template <typename F>
class ScopeGuard {
public:
    explicit ScopeGuard(F cleanUp) : cleanUp_(std::move(cleanUp)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (active_) cleanUp_();
    }
    void Dismiss() { active_ = false; }

private:
    F cleanUp_;
    bool active_ = true;
};

}  // namespace velq::base
