// What the transport keeps of the bytes other processes send, and how many lines it writes about
// the connections it drops: the splitter's size limits and the budget all connections share, and
// the bound on lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "frames.h"
#include "line_limit.h"

namespace {

using namespace std::chrono_literals;
using px::com::binding::internal::ByteBudget;
using px::com::binding::internal::FrameSplitter;
using px::com::binding::internal::LineLimit;

// The first bytes of a message whose length field says `length`, filled up to `size` bytes.
std::vector<std::uint8_t> Start(std::uint32_t length, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0xA5);
    bytes[4] = static_cast<std::uint8_t>(length >> 24U);
    bytes[5] = static_cast<std::uint8_t>(length >> 16U);
    bytes[6] = static_cast<std::uint8_t>(length >> 8U);
    bytes[7] = static_cast<std::uint8_t>(length);
    return bytes;
}

bool Feed(FrameSplitter& splitter, const std::vector<std::uint8_t>& bytes,
          int* messages = nullptr) {
    return splitter.Feed(bytes.data(), bytes.size(), [&](const std::uint8_t*, std::size_t) {
        if (messages != nullptr) {
            ++*messages;
        }
        return true;
    });
}

// A limit of 20 bytes takes a message of 20 and refuses one of 21 as soon as its length is
// there; a larger limit set later takes it.
TEST(FrameSplitterTest, TheLimitHoldsUntilItIsRaised) {
    FrameSplitter hello{20};
    int messages = 0;
    EXPECT_TRUE(Feed(hello, Start(12, 20), &messages));
    EXPECT_EQ(messages, 1);

    FrameSplitter larger{20};
    EXPECT_FALSE(Feed(larger, Start(13, 8)));
    EXPECT_EQ(larger.Error(), "a message with length 13 cannot be taken");

    FrameSplitter raised{20};
    EXPECT_TRUE(Feed(raised, Start(12, 20), &messages));
    raised.SetMaxMessageSize(1U << 20U);
    EXPECT_TRUE(Feed(raised, Start(1000, 1008), &messages));
    EXPECT_EQ(messages, 3);
}

// Splitters that share a budget keep no more than it together: the one that would go over is
// refused; what a message kept is given back when it ends, and what a splitter keeps when it
// goes.
TEST(FrameSplitterTest, SplittersSharingABudgetKeepNoMoreThanItTogether) {
    ByteBudget budget{4096};
    auto first = std::make_unique<FrameSplitter>(8192, &budget);
    auto second = std::make_unique<FrameSplitter>(8192, &budget);
    FrameSplitter third{8192, &budget};
    ASSERT_TRUE(Feed(*first, Start(2040, 2000)));
    ASSERT_TRUE(Feed(*second, Start(2040, 2000)));
    EXPECT_EQ(budget.Held(), 4000U);

    EXPECT_FALSE(Feed(third, Start(2040, 2000)));
    EXPECT_EQ(third.Error(), "messages that have not ended would hold more than 4096 bytes in all");
    EXPECT_EQ(budget.Held(), 4000U) << "a refused message takes nothing";

    // The first message ends: it needs 48 bytes more, then gives back all it kept.
    int messages = 0;
    EXPECT_TRUE(Feed(*first, std::vector<std::uint8_t>(48, 0), &messages));
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(budget.Held(), 2000U);

    FrameSplitter fourth{8192, &budget};
    EXPECT_TRUE(Feed(fourth, Start(2040, 2000)));
    EXPECT_EQ(budget.Held(), 4000U);
    second.reset();
    EXPECT_EQ(budget.Held(), 2000U);
}

// A message that grows past what is left is refused on the way, not only at its start.
TEST(FrameSplitterTest, AMessageThatGrowsPastTheBudgetIsRefused) {
    ByteBudget budget{1000};
    FrameSplitter splitter{8192, &budget};
    ASSERT_TRUE(Feed(splitter, Start(4000, 600)));
    EXPECT_FALSE(Feed(splitter, std::vector<std::uint8_t>(600, 0)));
    EXPECT_FALSE(splitter.Error().empty());
    EXPECT_LE(budget.Held(), 1000U);
}

using Clock = LineLimit::Clock;

struct Line {
    Clock::duration at;
    bool written;
    std::size_t leftOutBefore;
};

// Three lines in each 5 s: the fourth and fifth are left out, and counted before the first line
// of a later period or when asked once the period has passed.
TEST(LineLimitTest, WritesAFewLinesInEachPeriodAndCountsTheRest) {
    const Clock::time_point zero = Clock::now();
    LineLimit limit{3, 5s};
    const std::vector<Line> lines{{0s, true, 0},  {1s, true, 0},  {2s, true, 0}, {3s, false, 0},
                                  {4s, false, 0}, {6s, true, 2},  {7s, true, 0}, {8s, true, 0},
                                  {9s, false, 0}, {30s, true, 1}, {31s, true, 0}};
    for (const auto& line : lines) {
        std::size_t leftOut = 99;
        EXPECT_EQ(limit.Allow(zero + line.at, leftOut), line.written)
            << std::chrono::duration_cast<std::chrono::seconds>(line.at).count();
        EXPECT_EQ(leftOut, line.leftOutBefore)
            << std::chrono::duration_cast<std::chrono::seconds>(line.at).count();
    }
}

TEST(LineLimitTest, LinesLeftOutAreCountedOnceTheirPeriodHasPassed) {
    const Clock::time_point zero = Clock::now();
    LineLimit limit{1, 5s};
    std::size_t leftOut = 0;
    EXPECT_TRUE(limit.Allow(zero, leftOut));
    EXPECT_FALSE(limit.Allow(zero + 1s, leftOut));
    EXPECT_FALSE(limit.Allow(zero + 2s, leftOut));
    EXPECT_EQ(limit.Due(zero + 4s), 0U);
    EXPECT_EQ(limit.Due(zero + 5s), 2U);
    EXPECT_EQ(limit.Due(zero + 11s), 0U) << "counted once";
    EXPECT_TRUE(limit.Allow(zero + 12s, leftOut));
    EXPECT_EQ(leftOut, 0U);
}

}  // namespace
