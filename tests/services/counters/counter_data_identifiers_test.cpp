// The sixteen counter data identifiers as the Diagnostic Manager reads them: raw request bytes and
// generated proxies on the in-process runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "counter_data_identifiers_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/counters/counter_data_identifiers.hpp"
#include "support/com_support.hpp"
#include "support/echo_support.hpp"

namespace {

using px::dm::types::MetaInfoType;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::counter_data_identifiers;

// A Cancel that comes before any Read still answers kOk with no payload, and the Reads that follow
// are unaffected.
TEST_P(CounterDataIdentifierTest, ReadAnswersItsFixedShapeAndCancelAnEmptyPayload) {
    const auto& identifier = GetParam().service;
    const auto service = identifier.offer();

    const auto cancelFirst = identifier.call(kCancel, Meta({}));
    EXPECT_EQ(cancelFirst.code, reply_code::kOk);
    EXPECT_THAT(cancelFirst.payload, IsEmpty());

    // An empty meta map and one with entries must give the same Read bytes, so the meta info does
    // not shape the reply.
    for (const auto& meta : {MetaInfoType{}, MetaInfoType{{"source", "tester"}, {"sid", "22"}}}) {
        const auto read = identifier.call(kRead, Meta(meta));
        EXPECT_EQ(read.code, reply_code::kOk);
        EXPECT_THAT(read.payload, ElementsAreArray(GetParam().readReply));
    }

    // Cancel is checked again after a Read has run, this time with a non-empty meta map.
    const auto cancelAfterRead = identifier.call(kCancel, Meta({{"source", "tester"}}));
    EXPECT_EQ(cancelAfterRead.code, reply_code::kOk);
    EXPECT_THAT(cancelAfterRead.payload, IsEmpty());
}

TEST_P(CounterDataIdentifierTest, EveryTextGoesToStandardOutputAndThenToTheInfoLog) {
    const auto& identifier = GetParam().service;
    ::testing::internal::CaptureStdout();
    // Capture starts before offer so that the CONSTRUCTOR line is caught. ASSERT stops the test
    // early, since a failed call would make the expected lines wrong.
    auto service = identifier.offer();
    ASSERT_EQ(identifier.call(kRead, Meta({})).code, reply_code::kOk);
    ASSERT_EQ(identifier.call(kCancel, Meta({})).code, reply_code::kOk);
    ASSERT_EQ(identifier.call(kRead, Meta({})).code, reply_code::kOk);
    // Destroying the service writes the DESTRUCTOR line, and that must happen before the captured
    // output is taken.
    service.reset();

    std::vector<std::string> lines;
    // The expected lines follow the call order exactly, each headed by the row's implementation
    // name.
    for (const char* word : {"CONSTRUCTOR", "Read", "Cancel", "Read", "DESTRUCTOR"}) {
        lines.push_back(identifier.implementation + ": " + word);
    }
    tdia::test::ExpectEchoed(::testing::internal::GetCapturedStdout(), m_log, lines);
}
// Test instances are named after each row's implementation.
INSTANTIATE_TEST_SUITE_P(Identifiers, CounterDataIdentifierTest, ::testing::ValuesIn(Identifiers()),
                         [](const auto& row) { return row.param.service.implementation; });

}  // namespace
