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
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/counters/counter_data_identifiers.hpp"
#include "support/com_support.hpp"
#include "support/echo_support.hpp"

namespace {

namespace diag = zul::services::diag;
using px::dm::types::MetaInfoType;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

// The Read replies by shape: a 4-byte length in front of every vector and fixed-size array, a
// 16-bit counter as its two bytes; nothing stands behind the values, so every value byte is 0.
Bytes LengthThenZeros(std::uint8_t length) {
    Bytes bytes{0x00, 0x00, 0x00, length};
    bytes.resize(4U + length, 0x00);
    return bytes;
}
Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}
const Bytes kEmptyVector = LengthThenZeros(0);
const Bytes kThreeArrays = Joined({LengthThenZeros(16), LengthThenZeros(2), LengthThenZeros(16)});
const Bytes kTwoArrays = Joined({LengthThenZeros(16), LengthThenZeros(2)});
const Bytes kCounter{0x00, 0x00};

struct Identifier {
    tdia::test::ServiceUnderTest service;
    Bytes readReply;
};

// Test names and failure reports show the row by its implementation name.
void PrintTo(const Identifier& row, std::ostream* out) {
    *out << row.service.implementation;
}

template <class Implementation>
Identifier Row(const char* implementation, Bytes readReply) {
    return Identifier{tdia::test::MakeServiceUnderTest<Implementation>(implementation),
                      std::move(readReply)};
}

std::vector<Identifier> Identifiers() {
    // clang-format off
    return {
        Row<diag::d_1110::DataIdentifier_TransportLayerSecurityExtensionForbidden_impl>("DataIdentifier_TransportLayerSecurityExtensionForbidden_impl", kThreeArrays),
        Row<diag::d_b001::DataIdentifier_SecDroppedFramesEthernetPort_impl>("DataIdentifier_SecDroppedFramesEthernetPort_impl", kEmptyVector),
        Row<diag::d_b002::DataIdentifier_SecTxFramesEthernetPort_impl>("DataIdentifier_SecTxFramesEthernetPort_impl", kEmptyVector),
        Row<diag::d_b003::DataIdentifier_SecRxFramesEthernetPort_impl>("DataIdentifier_SecRxFramesEthernetPort_impl", kEmptyVector),
        Row<diag::d_b004::DataIdentifier_SecTxBytesEthernetPort_impl>("DataIdentifier_SecTxBytesEthernetPort_impl", kEmptyVector),
        Row<diag::d_b005::DataIdentifier_SecRxBytesEthernetPort_impl>("DataIdentifier_SecRxBytesEthernetPort_impl", kEmptyVector),
        Row<diag::d_b006::DataIdentifier_SecFilteredPacketsAboveLayer3_impl>("DataIdentifier_SecFilteredPacketsAboveLayer3_impl", kEmptyVector),
        Row<diag::d_b03b::DataIdentifier_NetworkAddress_impl>("DataIdentifier_NetworkAddress_impl", kTwoArrays),
        Row<diag::d_b03f::DataIdentifier_TransportLayerSecurityCertificateVerificationFailed_impl>("DataIdentifier_TransportLayerSecurityCertificateVerificationFailed_impl", kThreeArrays),
        Row<diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions_impl>("DataIdentifier_SomeipCounterInvalidSomeipSubscriptions_impl", kCounter),
        Row<diag::d_b104::DataIdentifier_SomeipCounterInvalidSomeipSdMessages_impl>("DataIdentifier_SomeipCounterInvalidSomeipSdMessages_impl", kCounter),
        Row<diag::d_b105::DataIdentifier_SomeipCounterInvalidSomeipMessages_impl>("DataIdentifier_SomeipCounterInvalidSomeipMessages_impl", kCounter),
        Row<diag::d_b107::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId_impl>("DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId_impl", kCounter),
        Row<diag::d_b108::DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId_impl>("DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId_impl", kCounter),
        Row<diag::d_b109::DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion_impl>("DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion_impl", kCounter),
        Row<diag::d_b10a::DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion_impl>("DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion_impl", kCounter),
    };
    // clang-format on
}

constexpr std::uint16_t kCancel = 0;
constexpr std::uint16_t kRead = 1;

Bytes Meta(const MetaInfoType& meta) {
    return px::com::someip::serialization::encode(meta);
}

class CounterDataIdentifierTest : public ::testing::TestWithParam<Identifier> {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

TEST_P(CounterDataIdentifierTest, ReadAnswersItsFixedShapeAndCancelAnEmptyPayload) {
    const auto& identifier = GetParam().service;
    const auto service = identifier.offer();

    const auto cancelFirst = identifier.call(kCancel, Meta({}));
    EXPECT_EQ(cancelFirst.code, reply_code::kOk);
    EXPECT_THAT(cancelFirst.payload, IsEmpty());

    for (const auto& meta : {MetaInfoType{}, MetaInfoType{{"source", "tester"}, {"sid", "22"}}}) {
        const auto read = identifier.call(kRead, Meta(meta));
        EXPECT_EQ(read.code, reply_code::kOk);
        EXPECT_THAT(read.payload, ElementsAreArray(GetParam().readReply));
    }

    const auto cancelAfterRead = identifier.call(kCancel, Meta({{"source", "tester"}}));
    EXPECT_EQ(cancelAfterRead.code, reply_code::kOk);
    EXPECT_THAT(cancelAfterRead.payload, IsEmpty());
}

TEST_P(CounterDataIdentifierTest, EveryTextGoesToStandardOutputAndThenToTheInfoLog) {
    const auto& identifier = GetParam().service;
    ::testing::internal::CaptureStdout();
    auto service = identifier.offer();
    ASSERT_EQ(identifier.call(kRead, Meta({})).code, reply_code::kOk);
    ASSERT_EQ(identifier.call(kCancel, Meta({})).code, reply_code::kOk);
    ASSERT_EQ(identifier.call(kRead, Meta({})).code, reply_code::kOk);
    service.reset();

    std::vector<std::string> lines;
    for (const char* word : {"CONSTRUCTOR", "Read", "Cancel", "Read", "DESTRUCTOR"}) {
        lines.push_back(identifier.implementation + ": " + word);
    }
    tdia::test::ExpectEchoed(::testing::internal::GetCapturedStdout(), m_log, lines);
}

TEST_P(CounterDataIdentifierTest, ParallelReadsAllReceiveCompleteReplies) {
    const auto& identifier = GetParam().service;
    const auto service = identifier.offer();
    std::vector<std::future<tdia::test::RawReply>> replies;
    for (int caller = 0; caller < 8; ++caller) {
        replies.push_back(std::async(std::launch::async,
                                     [&identifier] { return identifier.call(kRead, Meta({})); }));
    }
    for (auto& reply : replies) {
        const auto read = reply.get();
        EXPECT_EQ(read.code, reply_code::kOk);
        EXPECT_THAT(read.payload, ElementsAreArray(GetParam().readReply));
    }
}

INSTANTIATE_TEST_SUITE_P(Identifiers, CounterDataIdentifierTest, ::testing::ValuesIn(Identifiers()),
                         [](const auto& row) { return row.param.service.implementation; });

}  // namespace
