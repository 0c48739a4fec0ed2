// The tests of the sixteen counter data identifiers: the table of identifiers with the reply each
// Read gives, their calls with raw request bytes, and a fixture with a runtime of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <utility>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/counters/counter_data_identifiers.hpp"
#include "support/com_support.hpp"

namespace tdia::test::counter_data_identifiers {

namespace diag = zul::services::diag;
using px::dm::types::MetaInfoType;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

// The Read replies by shape: a 4-byte length in front of every vector and fixed-size array, a
// 16-bit counter as its two bytes; nothing stands behind the values, so every value byte is 0.
inline Bytes LengthThenZeros(std::uint8_t length) {
    // The length goes big-endian in the last byte only, so it can be at most 255.
    // LengthThenZeros(2) gives 00 00 00 02 00 00.
    Bytes bytes{0x00, 0x00, 0x00, length};
    // resize keeps the four length bytes and appends length zero bytes behind them.
    bytes.resize(4U + length, 0x00);
    return bytes;
}
// Parts are appended in the order given, with nothing between them.
inline Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}
// Just the four length bytes of an empty vector.
inline const Bytes kEmptyVector = LengthThenZeros(0);
// Three prefixed arrays of 16, 2 and 16 bytes make 4+16 + 4+2 + 4+16 = 46 bytes.
inline const Bytes kThreeArrays =
    Joined({LengthThenZeros(16), LengthThenZeros(2), LengthThenZeros(16)});
// The first two arrays of kThreeArrays only, giving 20 + 6 = 26 bytes.
inline const Bytes kTwoArrays = Joined({LengthThenZeros(16), LengthThenZeros(2)});
// A counter has no length prefix, only its two zero bytes.
inline const Bytes kCounter{0x00, 0x00};

// One parameter row: the service under test and the exact payload its Read must answer.
struct Identifier {
    tdia::test::ServiceUnderTest service;
    Bytes readReply;
};

// Test names and failure reports show the row by its implementation name.
inline void PrintTo(const Identifier& row, std::ostream* out) {
    *out << row.service.implementation;
}

// The implementation name given here names the test instance. It also heads each line the tests
// expect from the service, so it must match the text the class itself writes.
template <class Implementation>
inline Identifier Row(const char* implementation, Bytes readReply) {
    return Identifier{tdia::test::MakeServiceUnderTest<Implementation>(implementation),
                      std::move(readReply)};
}

// Sixteen rows, one per identifier. Each implementation name becomes a test name, so the names
// must stay unique and be made only of letters, digits and underscores.
inline std::vector<Identifier> Identifiers() {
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

// The method numbers that call takes to pick Cancel or Read on the offered service.
constexpr std::uint16_t kCancel = 0;
constexpr std::uint16_t kRead = 1;

// A request payload is only the serialized meta info; Meta({}) encodes an empty one.
inline Bytes Meta(const MetaInfoType& meta) {
    return px::com::someip::serialization::encode(meta);
}

// m_log is declared before m_runtime, so the capture exists before the runtime starts and is
// destroyed after it. Lines written while the runtime shuts down are therefore still captured.
class CounterDataIdentifierTest : public ::testing::TestWithParam<Identifier> {
  protected:
    ara::log::LogCapture m_log;
    // Each test builds and tears down its own runtime, after the test body's locals, such as the
    // offered service, are destroyed.
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

}  // namespace tdia::test::counter_data_identifiers
