// The sender's period: how much of it is left after a send, and a sleep that a signal does not
// cut short. Both on the monotonic clock, which a change of the system time does not move.
#pragma once

#include <chrono>

namespace tavri::net {

inline constexpr std::chrono::milliseconds kKnFramePeriod{400};

// What is left of the period that started at start: never below zero (a send that took the
// whole period is followed at once) and never above one period.
std::chrono::nanoseconds RestOfPeriod(std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point now);

// Sleeps for the duration. A signal handled on this thread meanwhile does not shorten the sleep:
// it is resumed with the time remaining. Any other failure of the sleep ends it.
void SleepResumingAfterSignals(std::chrono::nanoseconds duration);

}  // namespace tavri::net
