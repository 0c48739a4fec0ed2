// The production-mode manager between a real data-distribution service and the Diagnostic
// Manager's side of its DTC monitor "12304", each in a peer process: which records of 0x04FE set
// production mode, what the monitor reports, and what the status answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/binding/binding.h"
#include "state/production_mode_mgr.hpp"
#include "support/data_distribution_setup.hpp"
#include "support/monitor_watch.hpp"

namespace {

using tavri::diag::ProductionModeMgr;
using tdia::test::Bytes;
using tdia::test::LogLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Reader = tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;

const std::string kManager = "ProductionModeMgr::";
// Written by GetProductionModeStatus each time it refuses, so every refused status adds this line
// to the log.
const LogLine kNotReady =
    tdia::test::WarnLine({kManager + "GetProductionModeStatus: Data not ready!"});

// The status the manager answers: nothing while it has no valid data.
std::optional<bool> StatusOf(ProductionModeMgr& manager) {
    // The flag is read only when GetProductionModeStatus returns true; a false return maps to
    // nullopt.
    bool active = false;
    if (!manager.GetProductionModeStatus(active)) {
        return std::nullopt;
    }
    return active;
}

class ProductionModeMgrTest : public ::testing::Test {
  protected:
    ProductionModeMgrTest() {
        // The client takes the reader, which is already built here because it is an earlier
        // member.
        m_client = std::make_unique<tdia::test::Datadistribution_proxy_impl>(m_reader);
    }
    ~ProductionModeMgrTest() override {
        // The manager is built on the client, so it is destroyed first and the client next, both
        // before the watch, peer, reader and store declared above them.
        m_manager.reset();
        m_client.reset();
    }

    // Builds the manager and waits until the Diagnostic Manager follows its monitor.
    // Its first read finds no value: from then on only the records delivered count.
    void Build() {
        m_manager = std::make_unique<ProductionModeMgr>(*m_client);
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, tdia::test::FailedRead("0x04FE")));
        // The subscription wait makes every result that the monitor sends from here on reach the
        // watch.
        ASSERT_TRUE(m_watch->WaitForSubscription());
    }

    // Delivers a record of 0x04FE and waits until it was handled.
    void Deliver(const Bytes& record) {
        // The record goes through the data-distribution peer under identifier 1, so the manager
        // receives it as a notification, not as a direct call.
        ASSERT_TRUE(m_peer.Deliver(m_log, 1, ProductionModeMgr::kProductionModeDid, record));
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MappingStore m_store{std::vector<std::uint64_t>{1, 0x04FE}};
    Reader m_reader;
    tdia::test::DataDistributionPeer m_peer;
    tdia::test::MonitorWatch m_watch{"12304"};
    std::unique_ptr<tdia::test::Datadistribution_proxy_impl> m_client;
    std::unique_ptr<ProductionModeMgr> m_manager;
};

// One record of 0x04FE after a first, well-formed one (00 00 00: not active): the lines the
// manager writes for it, the actions the monitor sends and the status afterwards.
struct RecordCase {
    const char* name;
    Bytes record;
    // The lines after the listener line, which every record gets first.
    std::vector<LogLine> lines;
    // The actions after the 0 that the first record produced; empty when the record sends none.
    std::vector<std::uint8_t> actions;
    // nullopt when the status is refused.
    std::optional<bool> status;
};

void PrintTo(const RecordCase& c, std::ostream* out) {
    *out << c.name;
}

// The debug line that opens the handling of every record of 0x04FE.
LogLine Listened() {
    return LogLine{
        ara::log::LogLevel::kDebug,
        {kManager + "ProductionModeDataUpdated: update listener DID ", std::uint64_t{0x04FE}}};
}

LogLine Evaluated(const Bytes& record, bool active) {
    // The three bytes read as a little-endian number: 00 10 00 gives 0x001000, which is 4096, and
    // FF EF FF gives 0xFFEFFF. Only three-byte records are passed here.
    const std::uint32_t value = static_cast<std::uint32_t>(record[0]) |
                                static_cast<std::uint32_t>(record[1]) << 8U |
                                static_cast<std::uint32_t>(record[2]) << 16U;
    return LogLine{ara::log::LogLevel::kDebug,
                   {"ProductionModeMgr: Data received : ", record[0], "-", record[1], "-",
                    record[2], "-", active, "-", value}};
}

LogLine Status(bool active) {
    return tdia::test::InfoLine(
        {kManager + "ProductionModeDataUpdated: Status production mode: ", active});
}

class RecordTest : public ProductionModeMgrTest,
                   public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, AWellFormedRecordIsReportedAndAnyOtherMakesTheDataInvalid) {
    const auto& param = GetParam();
    Build();
    // A first well-formed record, 00 00 00, gives action 0 and valid data, so the case's record is
    // handled against a known state.
    Deliver({0x00, 0x00, 0x00});
    ASSERT_THAT(m_watch->WaitForActions(1), ElementsAre(0));
    m_log.Clear();

    Deliver(param.record);
    std::vector<LogLine> expected{Listened()};
    expected.insert(expected.end(), param.lines.begin(), param.lines.end());
    auto actions = param.actions;
    // WaitForActions returns every action since the subscription, so the first record's 0 leads
    // the expected list.
    actions.insert(actions.begin(), 0);
    EXPECT_THAT(m_watch->WaitForActions(actions.size()), ElementsAreArray(actions));
    EXPECT_EQ(StatusOf(*m_manager), param.status);
    // StatusOf makes the manager write the warning when it refuses, after the record's lines.
    if (!param.status) {
        expected.push_back(kNotReady);
    }
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "ProductionModeMgr"), ElementsAreArray(expected));
}

// Only bit 4 of the second byte decides: 00 10 00 is active, while FF EF FF, with every other bit
// set, is not. A record of four or two bytes writes an error with its size and sends no result. It
// also makes even the earlier valid data unusable, so the status is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    ::testing::Values(
        RecordCase{"Bit4OfTheSecondByteIsActive",
                   {0x00, 0x10, 0x00},
                   {Evaluated({0x00, 0x10, 0x00}, true), Status(true)},
                   {1},
                   true},
        RecordCase{"EveryOtherBitIsNotActive",
                   {0xFF, 0xEF, 0xFF},
                   {Evaluated({0xFF, 0xEF, 0xFF}, false), Status(false)},
                   {0},
                   false},
        RecordCase{"FourBytesAreNoRecord",
                   {0x00, 0x10, 0x00, 0x00},
                   {tdia::test::ErrorLine({kManager + "ProductionModeDataUpdated: Wrong data "
                                                      "received for ProductionMode DID:",
                                           std::uint64_t{0x04FE}, " Size:", std::uint64_t{4}})},
                   {},
                   std::nullopt},
        RecordCase{"TwoBytesAreNoRecord",
                   {0x00, 0x10},
                   {tdia::test::ErrorLine({kManager + "ProductionModeDataUpdated: Wrong data "
                                                      "received for ProductionMode DID:",
                                           std::uint64_t{0x04FE}, " Size:", std::uint64_t{2}})},
                   {},
                   std::nullopt}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ProductionModeMgrTest, BeforeAnyRecordInitMonitorReportsNothingAndTheStatusIsRefused) {
    Build();
    // InitMonitor succeeds even though no result exists yet; the log shows the call but no
    // SetTestResult.
    EXPECT_TRUE(m_watch->InitMonitor(1));
    EXPECT_EQ(StatusOf(*m_manager), std::nullopt);
    // StatusOf wrote exactly one refusal.
    EXPECT_EQ(tdia::test::CountLine(m_log, kNotReady), 1U);
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::InitMonitorLine("12304", 1)), 1U);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "DiagnosticMonitor::SetTestResult"), IsEmpty());

    // The first record comes: reported, and every InitMonitor reports it again.
    Deliver({0x00, 0x10, 0x00});
    EXPECT_TRUE(m_watch->InitMonitor(2));
    // The first action comes from the record and the second from InitMonitor repeating it.
    EXPECT_THAT(m_watch->WaitForActions(2), ElementsAre(1, 1));
}

TEST_F(ProductionModeMgrTest, IdenticalRecordsReportTheSameResultEachTime) {
    Build();
    const Bytes record{0x00, 0x10, 0x00};
    // These direct calls bypass the data-distribution service; each identical record sends its
    // result again, because nothing suppresses repeats.
    EXPECT_TRUE(m_manager->ProductionModeDataUpdated(0x04FE, record));
    EXPECT_TRUE(m_manager->ProductionModeDataUpdated(0x04FE, record));
    // Another DID's record is no production-mode record.
    EXPECT_FALSE(m_manager->ProductionModeDataUpdated(0x04FF, record));
    // After these calls the status is still refused.
    EXPECT_EQ(StatusOf(*m_manager), std::nullopt);
    EXPECT_THAT(m_watch->WaitForActions(2), ElementsAre(1, 1));
}

TEST_F(ProductionModeMgrTest, AManagerThatWentIsNoLongerCalledAndItsMonitorIsWithdrawn) {
    Build();
    Deliver({0x00, 0x00, 0x00});
    ASSERT_THAT(m_watch->WaitForActions(1), ElementsAre(0));
    m_manager.reset();
    // Destroying the manager withdraws its monitor instance, so no DiagnosticMonitor 12304 is
    // found.
    EXPECT_TRUE(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "12304").empty());
    m_log.Clear();
    Deliver({0x00, 0x10, 0x00});
    // The proxy now warns exactly once that 0x04FE is not registered, and the manager writes
    // nothing, so it no longer receives records after its destruction.
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::WarnLine({"DataDistribution_Proxy::"
                                                                 "notifyAllListeners: not "
                                                                 "registered DID: ",
                                                                 "0x04FE"})),
              1U);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "ProductionModeMgr"), IsEmpty());
}

TEST_F(ProductionModeMgrTest, AReplacedMonitorLeavesTheInstanceToItsSuccessor) {
    Build();
    // Calling the init again still leaves exactly one monitor instance 12304 offered.
    m_manager->DiagnositcMonitorInit();
    EXPECT_EQ(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "12304").size(), 1U);
    // A second Diagnostic Manager side subscribes to the same instance.
    tdia::test::MonitorWatch successor{"12304"};
    ASSERT_TRUE(successor->WaitForSubscription());
    EXPECT_TRUE(m_manager->ProductionModeDataUpdated(0x04FE, {0x00, 0x00, 0x00}));
    // The successor receives the result of 00 00 00, which is action 0.
    EXPECT_THAT(successor->WaitForActions(1), ElementsAre(0));
}

}  // namespace
