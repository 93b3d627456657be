// A pause that a signal handler does not cut short.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

namespace velq::base {

inline void SleepFor(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    struct timespec left {
        .tv_sec = static_cast<time_t>(seconds.count()), .tv_nsec = static_cast<long>((duration - seconds).count()),
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace velq::base
