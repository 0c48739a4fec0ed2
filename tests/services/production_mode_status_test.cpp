// Data identifier 0x019C over a real production-mode manager that follows a real
// data-distribution service: its byte on the wire for each state, its refusal while there is no
// valid record, and its lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "services/production_mode_status.hpp"
#include "support/com_support.hpp"
#include "support/data_distribution_setup.hpp"

namespace {

using tdia::test::Bytes;
using tdia::test::LogLine;
using tdia::test::RawReply;
using ::testing::ElementsAreArray;
using D019c = zul::services::diag::d_019c::DataIdentifier_StatusProductionmode;
using Reader = tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;

const std::string kName = "DataIdentifier_StatusProductionmode_impl: ";
const LogLine kRead = tdia::test::InfoLine({kName + "Read"});
const LogLine kNotReady =
    tdia::test::WarnLine({"ProductionModeMgr::GetProductionModeStatus: Data not ready!"});
const LogLine kFailed = tdia::test::ErrorLine({kName + "Read: VRL read FAILED"});
const RawReply kRefused{2, {0x31}};

LogLine Status(std::uint8_t status) {
    return tdia::test::InfoLine({kName + "Status production mode: ", status});
}

class ProductionModeStatusTest : public ::testing::Test {
  protected:
    // The manager's first read finds no value: from then on only the records delivered count.
    ProductionModeStatusTest() {
        EXPECT_TRUE(tdia::test::WaitForLine(m_log, tdia::test::FailedRead("0x04FE")));
        m_service.OfferService();
    }
    ~ProductionModeStatusTest() override { m_service.StopOfferService(); }

    static RawReply Read() { return tdia::test::CallMetaOnly<D019c, D019c::Read>(); }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MappingStore m_store{std::vector<std::uint64_t>{1, 0x04FE}};
    Reader m_reader;
    tdia::test::DataDistributionPeer m_peer;
    tdia::test::Datadistribution_proxy_impl m_client{m_reader};
    tavri::diag::ProductionModeMgr m_manager{m_client};
    zul::services::diag::d_019c::DataIdentifier_StatusProductionmode_impl m_service{m_manager};
};

// Records of 0x04FE delivered one after the other, then a Read: its reply and the lines from
// the Read on.
struct ReadCase {
    const char* name;
    std::vector<Bytes> records;
    RawReply reply;
    std::vector<LogLine> lines;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadTest : public ProductionModeStatusTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, AnswersTheManagersStatusOrRefusesWithoutValidData) {
    const auto& param = GetParam();
    for (const auto& record : param.records) {
        ASSERT_TRUE(m_peer.Deliver(m_log, 1, 0x04FE, record));
    }
    m_log.Clear();
    EXPECT_EQ(Read(), param.reply);
    std::vector<LogLine> lines;
    for (const auto& line : tdia::test::TypedLinesOf(m_log, "")) {
        if (line == kNotReady || ara::log::ToText(line.arguments.front()).rfind(kName, 0) == 0) {
            lines.push_back(line);
        }
    }
    EXPECT_THAT(lines, ElementsAreArray(param.lines));
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReadTest,
    ::testing::Values(ReadCase{"NoRecordYet", {}, kRefused, {kRead, kNotReady, kFailed}},
                      ReadCase{"Active", {{0x00, 0x10, 0x00}}, {0, {0x01}}, {kRead, Status(1)}},
                      ReadCase{"NotActive",
                               {{0x00, 0x10, 0x00}, {0x00, 0x00, 0x00}},
                               {0, {0x00}},
                               {kRead, Status(0)}},
                      ReadCase{"AMalformedRecordAfterAGoodOne",
                               {{0x00, 0x10, 0x00}, {0x00, 0x10}},
                               kRefused,
                               {kRead, kNotReady, kFailed}}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ProductionModeStatusTest, CancelCancelsNothingAndTheLinesGoToTheLogOnly) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ((tdia::test::CallMetaOnly<D019c, D019c::Cancel>()), (RawReply{0, {}}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::InfoLine({kName + "Cancel"})), 1U);
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::InfoLine({kName + "CONSTRUCTOR"})), 1U);
}

}  // namespace
