// The sender's period: what is left of it after a send, and a sleep that signals do not cut
// short.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "monitoring/frame_period.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavri::net::RestOfPeriod;

struct RestCase {
    std::chrono::milliseconds sendTook;
    std::chrono::milliseconds rest;
};

class RestOfPeriodTest : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestOfPeriodTest, IsWhatTheSendLeftOfTheFourHundredMilliseconds) {
    const Clock::time_point start{10s};
    EXPECT_EQ(RestOfPeriod(start, start + GetParam().sendTook), GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(SendDurations, RestOfPeriodTest,
                         ::testing::Values(RestCase{0ms, 400ms}, RestCase{100ms, 300ms},
                                           RestCase{399ms, 1ms}, RestCase{400ms, 0ms},
                                           RestCase{450ms, 0ms}, RestCase{-5ms, 400ms}));

std::atomic<int> g_signalsHandled{0};

void CountSignal(int /*signal*/) {
    g_signalsHandled.fetch_add(1);
}

TEST(SleepResumingAfterSignalsTest, SignalsHandledDuringTheSleepDoNotShortenIt) {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    // Without SA_RESTART: an interrupted sleep returns at once unless it is resumed.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    std::atomic<bool> sleeping{true};
    Clock::duration slept{};
    std::thread sleeper{[&] {
        const auto start = Clock::now();
        tavri::net::SleepResumingAfterSignals(300ms);
        slept = Clock::now() - start;
        sleeping = false;
    }};
    const auto handle = sleeper.native_handle();
    while (sleeping) {
        ::pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    sleeper.join();
    ::signal(SIGUSR1, SIG_DFL);
    ASSERT_GT(g_signalsHandled.load(), 0);
    // The monotonic clock never wakes a sleeper early; a slow machine only makes it later.
    EXPECT_GE(slept, 300ms);
}

}  // namespace
