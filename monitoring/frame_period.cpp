/*
 * Computes what is left of one kKnFramePeriod since a start point, and sleeps for a duration on
 * the monotonic clock, resuming after signal interruptions.
 */
#include "monitoring/frame_period.hpp"

#include <time.h>

#include <cerrno>

namespace tavri::net {

std::chrono::nanoseconds RestOfPeriod(std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point now) {
    const auto elapsed = now - start;
    // A now before start gives the full period, and an elapsed time at or past the period gives
    // zero, so the result is never negative.
    if (elapsed < std::chrono::nanoseconds::zero()) {
        return kKnFramePeriod;
    }
    if (elapsed >= kKnFramePeriod) {
        return std::chrono::nanoseconds::zero();
    }
    return kKnFramePeriod - elapsed;
}

void SleepResumingAfterSignals(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // For example, 1.5 s splits into {1, 500000000}. On EINTR the unslept rest is in remaining, so
    // the loop sleeps only that.
    timespec remaining{static_cast<time_t>(seconds.count()),
                       static_cast<long>((duration - seconds).count())};
    // clock_nanosleep answers the error number itself and leaves errno alone.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}

}  // namespace tavri::net
