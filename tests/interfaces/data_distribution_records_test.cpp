// The data-distribution, chassis-dynamometer-mode and DTC-monitor interfaces on the wire: their
// identifiers, the request and reply of getDiagnosticDataValues byte by byte, and the records a
// sender may shorten or lengthen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ara/com/internal/codec.h"
#include "px/dm/dem/DiagnosticMonitor.h"
#include "zul/services/chassisdynamometermode/ChassisDynamometerMode.h"
#include "zul/services/diagnosticdatadistribution/DiagnosticDataDistribution.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using DataDistribution = zul::services::diagnosticdatadistribution::DiagnosticDataDistribution;
using Dynamometer = zul::services::chassisdynamometermode::ChassisDynamometerMode;
using Monitor = px::dm::dem::DiagnosticMonitor;
using ValuesOutput = DataDistribution::getDiagnosticDataValues::Output;
namespace datatypes = zul::services::diagnosticdatadistribution::datatypes;
using ::testing::ElementsAre;

static_assert(
    std::is_same_v<zul::services::diagnostic_data_distribution_service::DiagnosticDataNamespace,
                   std::uint32_t>);

TEST(DataDistributionInterfaces, NumberTheirMembersAndCountThemInTheirWords) {
    struct Case {
        const char* what;
        std::uint32_t actual;
        std::uint32_t expected;
    };
    const std::vector<Case> cases{
        {"data distribution word", DataDistribution::description_word, 0x30001},
        {"getDiagnosticData", DataDistribution::getDiagnosticData::method_id, 0},
        {"getDiagnosticDataValues", DataDistribution::getDiagnosticDataValues::method_id, 1},
        {"dataValuesHash Get", DataDistribution::dataValuesHash::Get::method_id, 2},
        {"dataValuesHash event", DataDistribution::dataValuesHash::notifier_id, 0},
        {"dynamometer word", Dynamometer::description_word, 0x10001},
        {"notifications Get", Dynamometer::notifications::Get::method_id, 0},
        {"notifications event", Dynamometer::notifications::notifier_id, 0},
        {"monitor word", Monitor::description_word, 0x10001},
        {"InitMonitor", Monitor::InitMonitor::method_id, 0},
        {"MonitorAction", Monitor::MonitorAction::event_id, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    EXPECT_THAT(datatypes::DT_dataValuesHash_struct::get_tlv_tags(),
                ElementsAre(0x2001, 0x2002, 0x3003));
    EXPECT_THAT(
        zul::services::chassisdynamometermode::datatypes::DT_notifications_struct::get_tlv_tags(),
        ElementsAre(0x2000, 0x2001));
    EXPECT_STREQ(Monitor::service_id, "px::dm::dem::DiagnosticMonitor");
}

TEST(DataDistributionInterfaces, AValuesRequestCarriesTheNamespaceAndTheFramedListOfOneDid) {
    datatypes::DT_ListOfIds ids;
    ids.ids = {0x04FE};
    EXPECT_EQ(ara::com::internal::EncodeArguments(std::uint32_t{7}, ids),
              (Bytes{0x00, 0x00, 0x00, 0x07,                             // namespace
                     0x00, 0x00, 0x00, 0x0C,                             // list record length
                     0x00, 0x00, 0x00, 0x08,                             // vector length
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFE}));  // the DID
}

// A reply of one result record: three numbers, the hash, the bytes 00 10 00 and code 1, whose
// members take 0x1F bytes; extra bytes follow them.
Bytes ValuesReply(std::uint8_t recordLength, const Bytes& extra = {}) {
    Bytes reply{0x00, 0x00, 0x00, recordLength,                          // record length
                0x00, 0x00, 0x00, 0x01,         0x00, 0x00, 0x00, 0x02,  // two numbers not read
                0x00, 0x00, 0x00, 0x00,         0x00, 0x00, 0x12, 0x34,  // hashvalue
                0x00, 0x00, 0x00, 0x03,                                  // a number not read
                0x00, 0x00, 0x00, 0x03,         0x00, 0x10, 0x00,        // diagnosticData
                0x00, 0x00, 0x00, 0x01};                                 // diagReturnType
    reply.insert(reply.end(), extra.begin(), extra.end());
    return reply;
}

TEST(DataDistributionInterfaces, AValuesReplyDecodesItsRecordAndSkipsBytesBeyondItsMembers) {
    for (const auto& [length, extra] : std::vector<std::pair<std::uint8_t, Bytes>>{
             {0x1F, {}}, {0x23, {0xAA, 0xBB, 0xCC, 0xDD}}}) {
        SCOPED_TRACE(length);
        const auto reply = ValuesReply(length, extra);
        const auto output =
            ara::com::internal::DecodeResult<ValuesOutput>(reply.data(), reply.size());
        EXPECT_EQ(output.dataElement1.hashvalue, 0x1234U);
        EXPECT_EQ(output.dataElement1.diagnosticData, (Bytes{0x00, 0x10, 0x00}));
        EXPECT_EQ(
            output.dataElement1.diagReturnType,
            datatypes::DiagnosticValuesResultType_diagReturnType::DIAG_RESULT_ERROR_INIT_NOT_READY);
    }
}

TEST(DataDistributionInterfaces, AValuesReplyWhoseRecordLengthIsTooSmallIsRefused) {
    const auto reply = ValuesReply(0x1B);
    std::string text;
    try {
        static_cast<void>(
            ara::com::internal::DecodeResult<ValuesOutput>(reply.data(), reply.size()));
    } catch (const std::out_of_range& error) {
        text = error.what();
    }
    EXPECT_EQ(text,
              "Violation of [PRS_SOMEIP_00900]: Record length given by sender is too small. This "
              "is possibly due to a mismatch between the data models of sender and receiver.");
}

TEST(DataDistributionInterfaces, AHashElementWithoutItsSecondMemberDecodesWithItAbsent) {
    const Bytes field{0x00, 0x00, 0x00, 0x14,              // list length
                      0x00, 0x00, 0x00, 0x10,              // record length
                      0x20, 0x01, 0x00, 0x00, 0x00, 0x05,  // name_space 5
                      0x30, 0x03, 0x00, 0x00, 0x00, 0x00,  // hashValue
                      0x00, 0x00, 0x00, 0x09};
    const auto elements =
        ara::com::internal::DecodeResult<DataDistribution::dataValuesHash::value_type>(
            field.data(), field.size());
    ASSERT_EQ(elements.size(), 1U);
    EXPECT_EQ(elements[0].name_space, 5U);
    EXPECT_FALSE(elements[0].generation.has_value());
    EXPECT_EQ(elements[0].hashValue, 9U);
}

}  // namespace
