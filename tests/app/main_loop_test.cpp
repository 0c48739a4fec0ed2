// The supervised main loop: its passes and checkpoints, and stop requests that must end it at
// once wherever they land, also between the flag test and the wait.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/main_loop.hpp"

namespace {

// How far this test binary's wall clock runs ahead of the machine's. The machine's clock cannot
// be set back in a test; a wall clock ahead of the one the kernel times its waits by is the same
// for a wait: a deadline read from the wall clock before the jump lies that far in the future.
std::atomic<long> g_wallClockAheadSeconds{0};

}  // namespace

// Takes the place of the C library's for this binary only, so that the standard library's wall
// clock reads the shifted time; every other clock is the machine's.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
    const int result = static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
    if (result == 0 && clock == CLOCK_REALTIME) {
        time->tv_sec += g_wallClockAheadSeconds.load();
    }
    return result;
}

namespace {

using namespace std::chrono_literals;
using tavri::app::RequestStop;
using tavri::app::RunMainLoop;

// A wait that only a stop request ends within any test's life.
constexpr std::chrono::nanoseconds kAnHour = 1h;

class MainLoopTest : public ::testing::Test {
  protected:
    // Runs the loop on a thread of its own. A loop still running after a bound that only a lost
    // stop request reaches fails the test, and is then woken again so that the test ends.
    void RunBounded(std::chrono::nanoseconds period, const std::function<void()>& checkpoint) {
        std::promise<void> ended;
        auto endedFuture = ended.get_future();
        std::thread loop{[&] {
            RunMainLoop(m_stop, m_mutex, m_wake, period, checkpoint);
            ended.set_value();
        }};
        if (endedFuture.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the main loop missed its stop request";
            RequestStop(m_stop, m_mutex, m_wake);
        }
        loop.join();
    }

    // What the stop-signal path does.
    void RequestStopAsTheSignalDoes() { RequestStop(m_stop, m_mutex, m_wake); }

    std::atomic_bool m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

struct PassCase {
    const char* name;
    int stopAtCheckpoint;  // 0: the stop is requested before the loop starts
    std::chrono::nanoseconds period;
    friend std::ostream& operator<<(std::ostream& out, const PassCase& c) { return out << c.name; }
};

class MainLoopPassTest : public MainLoopTest, public ::testing::WithParamInterface<PassCase> {};

// A checkpoint that requests the stop lands its notification after the loop's first flag test
// and before its wait, where nobody waits for it yet.
TEST_P(MainLoopPassTest, EndsAtTheFirstFlagTestAfterTheStopRequest) {
    const auto& param = GetParam();
    if (param.stopAtCheckpoint == 0) {
        RequestStopAsTheSignalDoes();
    }
    int checkpoints = 0;
    RunBounded(param.period, [&] {
        ++checkpoints;
        if (checkpoints == param.stopAtCheckpoint) {
            RequestStopAsTheSignalDoes();
        }
    });
    EXPECT_EQ(checkpoints, param.stopAtCheckpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, MainLoopPassTest,
    ::testing::Values(PassCase{"BeforeTheLoopNoPass", 0, kAnHour},
                      PassCase{"InTheFirstCheckpointWithAnHourToWait", 1, kAnHour},
                      PassCase{"InTheThirdCheckpointAfterTwoTimeOuts", 3, 1ms}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// Time synchronised after the start sets the wall clock back: the period must still be kept.
TEST_F(MainLoopTest, AWallClockSetBackDelaysNoPass) {
    struct WallClockAhead {
        WallClockAhead() { g_wallClockAheadSeconds.store(3600); }
        ~WallClockAhead() { g_wallClockAheadSeconds.store(0); }
    } ahead;
    int checkpoints = 0;
    RunBounded(1ms, [&] {
        if (++checkpoints == 3) {
            RequestStopAsTheSignalDoes();
        }
    });
    EXPECT_EQ(checkpoints, 3);
}

TEST_F(MainLoopTest, AStopRequestFromAnotherThreadEndsTheWait) {
    std::promise<void> firstCheckpoint;
    int checkpoints = 0;
    std::thread signal{[&, reached = firstCheckpoint.get_future()] {
        reached.wait();
        RequestStopAsTheSignalDoes();
    }};
    RunBounded(kAnHour, [&] {
        if (++checkpoints == 1) {
            firstCheckpoint.set_value();
        }
    });
    signal.join();
    EXPECT_GE(checkpoints, 1);
}

}  // namespace
