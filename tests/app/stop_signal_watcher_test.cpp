#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <vector>

#include "app/stop_signal_watcher.hpp"

namespace {

TEST(StopSignalWatcher, EverySignalSetsTheFlagAndIsReportedOnItsThread) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<int> reported;
    std::vector<std::thread::id> threads;
    {
        tavri::app::StopSignalWatcher watcher{stop, [&](int signal) {
                                                  std::lock_guard<std::mutex> lock{mutex};
                                                  reported.push_back(signal);
                                                  threads.push_back(std::this_thread::get_id());
                                              }};
        watcher.Install();
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(stop.load());
        ASSERT_EQ(::raise(SIGINT), 0);
    }
    // Destroying the watcher reports what arrived before it.
    ASSERT_EQ(reported, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(StopSignalWatcher, OnlyOneMayExist) {
    std::atomic<bool> stop{false};
    tavri::app::StopSignalWatcher watcher{stop, [](int) {}};
    EXPECT_THROW((tavri::app::StopSignalWatcher{stop, [](int) {}}), std::logic_error);
}

}  // namespace
