// The eight counter-reset routines as the Diagnostic Manager runs them: raw request bytes on the
// in-process runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "counter_reset_routines_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/routines/counter_reset_routines.hpp"
#include "support/com_support.hpp"
#include "support/echo_support.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::counter_reset_routines;

TEST_P(CounterResetRoutineTest, StartStopAndCancelAnswerAnEmptyPayloadInAnyOrder) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    const std::uint16_t order[] = {kStop, kCancel, kStart, kStart, kStop, kStop, kCancel, kStart};
    bool withEntries = false;
    for (const auto method : order) {
        const auto reply = routine.call(method, Meta(withEntries ? kTesterMeta : MetaInfoType{}));
        EXPECT_EQ(reply.code, reply_code::kOk) << "method " << method;
        EXPECT_THAT(reply.payload, IsEmpty()) << "method " << method;
        withEntries = !withEntries;
    }
}

TEST_P(CounterResetRoutineTest, RequestResultsAnswersExactlyOneByteWithOrWithoutStart) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    const auto before = routine.call(kRequestResults, Meta({}));
    EXPECT_EQ(before.code, reply_code::kOk);
    EXPECT_THAT(before.payload, ElementsAre(0x00));

    ASSERT_EQ(routine.call(kStart, Meta({})).code, reply_code::kOk);
    for (const auto& meta : {MetaInfoType{}, kTesterMeta}) {
        const auto after = routine.call(kRequestResults, Meta(meta));
        EXPECT_EQ(after.code, reply_code::kOk);
        EXPECT_EQ(after.payload, before.payload);
    }
}

TEST_P(CounterResetRoutineTest, EveryTextGoesToStandardOutputAndThenToTheInfoLog) {
    const auto& routine = GetParam();
    ::testing::internal::CaptureStdout();
    auto service = routine.offer();
    for (const auto method : {kStart, kStop, kCancel, kRequestResults}) {
        ASSERT_EQ(routine.call(method, Meta({})).code, reply_code::kOk);
    }
    service.reset();

    std::vector<std::string> lines;
    for (const char* word :
         {"CONSTRUCTOR", "Start", "Stop", "Cancel", "RequestResults", "DESTRUCTOR"}) {
        lines.push_back(routine.implementation + ": " + word);
    }
    tdia::test::ExpectEchoed(::testing::internal::GetCapturedStdout(), m_log, lines);
}
INSTANTIATE_TEST_SUITE_P(Routines, CounterResetRoutineTest, ::testing::ValuesIn(Routines()),
                         [](const auto& row) { return row.param.implementation; });

}  // namespace
