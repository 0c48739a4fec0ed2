// Logging from several threads at once, and a capture that sees what another thread logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ara/log/capture.h"
#include "ara/log/logging.h"

namespace {

using ara::log::CapturedMessage;
using ara::log::LogCapture;
using ara::log::LogLevel;

// Eight threads each log 500 messages carrying thread, index and thread again. Every message must
// then hold all three arguments, the context named after its first argument and the same number at
// both ends, so an interleaved or torn message shows up as a mismatch.
TEST(Logging, ConcurrentMessagesArriveWholeAndComplete) {
    LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([thread] {
            // Each thread gets a context of its own, "T0" to "T7", which the checks below compare
            // with the message's first argument.
            auto& logger = ara::log::CreateLogger("T" + std::to_string(thread), "worker");
            for (int message = 0; message < kMessages; ++message) {
                ara::log::LogStream(LogLevel::kInfo, logger)
                    << std::int32_t{thread} << std::int32_t{message} << std::int32_t{thread};
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kMessages));
    // next[t] is the index the next message of thread t must carry: thread 3's messages must read
    // 0, then 1, and so on up to 499.
    std::vector<int> next(kThreads, 0);
    for (const auto& message : messages) {
        ASSERT_EQ(message.arguments.size(), 3U);
        const int thread = std::get<std::int32_t>(message.arguments[0]);
        EXPECT_EQ(message.context, "T" + std::to_string(thread));
        EXPECT_EQ(std::get<std::int32_t>(message.arguments[2]), thread);
        // Each thread's messages keep their order.
        EXPECT_EQ(std::get<std::int32_t>(message.arguments[1]),
                  next[static_cast<std::size_t>(thread)]++);
    }
}

TEST(Logging, WaitForSeesAMessageFromAnotherThread) {
    LogCapture capture;
    std::thread writer{[] {
        // The sleep makes the message usually arrive after WaitFor has begun waiting, so the
        // wake-up across threads is what gets tested.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        ara::log::LogInfo() << "late";
    }};
    EXPECT_TRUE(capture.WaitFor([](const CapturedMessage& m) { return m.Text() == "late"; },
                                std::chrono::seconds{5}));
    writer.join();
    // When no message matches the predicate, WaitFor returns false once the 10 ms have run out.
    EXPECT_FALSE(capture.WaitFor([](const CapturedMessage& m) { return m.Text() == "never"; },
                                 std::chrono::milliseconds{10}));
}

}  // namespace
