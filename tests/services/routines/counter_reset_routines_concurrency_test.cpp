// The eight counter-reset routines asked for their results by two callers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "counter_reset_routines_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using namespace tdia::test::counter_reset_routines;

TEST_P(CounterResetRoutineTest, ParallelRequestResultsBothReceiveCompleteReplies) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    auto first = std::async(std::launch::async,
                            [&routine] { return routine.call(kRequestResults, Meta({})); });
    auto second = std::async(std::launch::async, [&routine] {
        return routine.call(kRequestResults, Meta(kTesterMeta));
    });
    for (auto* reply : {&first, &second}) {
        const auto result = reply->get();
        EXPECT_EQ(result.code, reply_code::kOk);
        EXPECT_THAT(result.payload, ElementsAre(0x00));
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, CounterResetRoutineTest, ::testing::ValuesIn(Routines()),
                         [](const auto& row) { return row.param.implementation; });

}  // namespace
