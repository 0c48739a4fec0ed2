// The tests of the extended-data-record elements: the elements offered on the in-process runtime
// against real distance and time services in a peer process, and their calls and lines as the
// Diagnostic Manager sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "monitoring/extended_data_record_elements.hpp"
#include "px/com/someip/message.h"
#include "services/data_record_peers.hpp"
#include "services/service_test_support.hpp"
#include "support/log_lines.hpp"

namespace tdia::test::data_record_elements {

using tavri::diag::dtc::ExtendedDataRecordElement_Param_KmMilea;
using tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeIndication;
using tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeStamp;
using tdia::test::Distance;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::Mileage;
using tdia::test::RawReply;
using tdia::test::Time;
using tdia::test::WarnLine;
using tdia::test::WithLength;
using Bytes = std::vector<std::uint8_t>;
using VectorElement = px::dm::data_element_vector_uint8::DataElement_vector_uint8;
using ByteElement = px::dm::data_element_uint8::DataElement_uint8;
namespace reply_code = px::com::someip::reply_code;

// Instance ids of the mileage, time-indication and time-stamp elements, and the names the two
// field wrappers put at the head of their lines.
inline const std::string kMileage = "40979";
inline const std::string kTimeIndication = "40980";
inline const std::string kTimeStamp = "40981";
inline const std::string kDistanceWrapper = "Distance(ExtDataRec_Param)";
inline const std::string kTimeWrapper = "Time(ExtDataRec_Param)";
// Written once by each time-stamp Read that finds no time.
inline const LogLine kTimeNotAvailable =
    WarnLine({std::string{"ExtendedDataRecordElement_Param_TimeStamp::Read: Time not available"}});

// Calls the vector element's Read with only meta information and returns the raw reply; the
// instance picks which element answers.
inline RawReply ReadVector(const std::string& instance) {
    return tdia::test::CallMetaOnly<VectorElement, VectorElement::Read>(instance);
}
inline RawReply CancelVector(const std::string& instance) {
    return tdia::test::CallMetaOnly<VectorElement, VectorElement::Cancel>(instance);
}
// A successful reply of a vector element: the given bytes behind their length, as WithLength
// builds them.
inline RawReply Answer(const Bytes& bytes) {
    return RawReply{reply_code::kOk, WithLength(bytes)};
}
// A line of two parts, the wrapper's name followed by the text.
inline LogLine WrapperLine(ara::log::LogLevel level, const std::string& wrapper, const char* text) {
    return LogLine{level, {wrapper, std::string{text}}};
}
inline LogLine MileageLine(const std::string& text) {
    return InfoLine({"ExtendedDataRecordElement_Param_KmMilea: Read: " + text});
}

class ExtendedDataRecordElementsTest : public ::testing::Test {
  protected:
    // Only the elements are offered here; the distance and time peers stay unoffered until
    // OfferPeers, which the tests without services leave out.
    ExtendedDataRecordElementsTest() {
        m_mileage.OfferService();
        m_timeIndication.OfferService();
        m_timeStamp.OfferService();
    }

    // Offers both services and waits until both elements have found them.
    void OfferPeers() {
        m_peers.distance.Offer();
        m_peers.time.Offer();
        // Waits for each wrapper's availability line, so a Read issued after OfferPeers does not
        // run before its element has found the service.
        for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
            ASSERT_TRUE(tdia::test::WaitForLine(
                m_log, WrapperLine(ara::log::LogLevel::kInfo, wrapper,
                                   "::serviceAvailabilityCallback: Service instance available!")));
        }
    }

    std::size_t Count(const LogLine& line) const { return tdia::test::CountLine(m_log, line); }

    // Declaration order sets lifetime: the log and runtime come first and the peers before the
    // elements, so the elements are destroyed before the services they use.
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::DataRecordPeers m_peers;
    ExtendedDataRecordElement_Param_KmMilea m_mileage;
    ExtendedDataRecordElement_Param_TimeIndication m_timeIndication;
    ExtendedDataRecordElement_Param_TimeStamp m_timeStamp;
};

}  // namespace tdia::test::data_record_elements
