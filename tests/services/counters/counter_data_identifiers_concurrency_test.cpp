// The sixteen counter data identifiers read by many callers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "counter_data_identifiers_fixture.hpp"

namespace {

using ::testing::ElementsAreArray;
using namespace tdia::test::counter_data_identifiers;

// Each of the eight callers must get kOk and the row's whole Read reply. The Reads overlap, so a
// reply cut short or mixed with another would fail here.
TEST_P(CounterDataIdentifierTest, ParallelReadsAllReceiveCompleteReplies) {
    const auto& identifier = GetParam().service;
    // The offered service is held in service until the test ends, so every caller's Read reaches a
    // live instance.
    const auto service = identifier.offer();
    std::vector<std::future<tdia::test::RawReply>> replies;
    // All eight callers start before any reply is collected. std::launch::async puts each one on
    // its own thread, so the Reads can overlap.
    for (int caller = 0; caller < 8; ++caller) {
        replies.push_back(std::async(std::launch::async,
                                     [&identifier] { return identifier.call(kRead, Meta({})); }));
    }
    // get blocks on each caller in turn, so every caller has finished before the test returns.
    for (auto& reply : replies) {
        const auto read = reply.get();
        EXPECT_EQ(read.code, reply_code::kOk);
        EXPECT_THAT(read.payload, ElementsAreArray(GetParam().readReply));
    }
}

INSTANTIATE_TEST_SUITE_P(Identifiers, CounterDataIdentifierTest, ::testing::ValuesIn(Identifiers()),
                         [](const auto& row) { return row.param.service.implementation; });

}  // namespace
