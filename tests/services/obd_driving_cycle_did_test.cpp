// Data identifier 0x0261 over a real OBD driving-cycle tracker that follows a real
// update-coordination service: its one byte before and after reports, Cancel, the meta
// information and its lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "service_test_support.hpp"
#include "services/obd_driving_cycle_did.hpp"
#include "state/obd_driving_cycle.hpp"
#include "state/obd_reports.hpp"

namespace {

using Interface = zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce;
using tdia::test::Diagnostic;
using tdia::test::ObdReport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce_impl;
using Bytes = std::vector<std::uint8_t>;
namespace obd = tdia::test::obd;
namespace reply_code = px::com::someip::reply_code;

// What a Read answers now, with an empty meta-information map.
Bytes ReadNow() {
    const auto reply = tdia::test::ReadRaw<Interface>();
    EXPECT_EQ(reply.code, reply_code::kOk);
    return reply.payload;
}

class ObdDrivingCycleDidTest : public ::testing::Test {
  protected:
    ObdDrivingCycleDidTest() { m_service.OfferService(); }

    // Reports the records and waits until the tracker has handled them.
    void Deliver(const tdia::test::DiagnosticRecords& records, const tdia::test::LogLine& last) {
        ASSERT_TRUE(obd::Deliver(m_peer, m_log, records, last));
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::UpdateCoordinationPeer m_peer{"1", obd::kMarker};
    tavri::obd_driving_cycle::ObdDrivingCycle m_tracker;
    DataIdentifier_OBDDrivingCycleSetOnce_impl m_service{m_tracker};
};

TEST_F(ObdDrivingCycleDidTest, AnswersOneBeforeTheServiceHasReportedAnything) {
    EXPECT_THAT(ReadNow(), ElementsAre(0x01));
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, obd::NotAvailable(false, 0)));
    EXPECT_THAT(ReadNow(), ElementsAre(0x01));
}

TEST_F(ObdDrivingCycleDidTest, AnswersTheLastUsableReport) {
    m_peer.Offer();
    Deliver(ObdReport(0), obd::Value(0));
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
    Deliver(ObdReport(1), obd::Value(1));
    EXPECT_THAT(ReadNow(), ElementsAre(0x01));
}

TEST_F(ObdDrivingCycleDidTest, UnusableReportsDoNotChangeTheAnswer) {
    m_peer.Offer();
    Deliver(ObdReport(0), obd::Value(0));
    Deliver({Diagnostic(3, Bytes{0x01})}, obd::OtherType(3));
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
    Deliver({Diagnostic(0, Bytes{0x02})}, obd::kOutOfRange);
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
    m_peer.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, obd::NotAvailable(false, 0)));
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
}

TEST_F(ObdDrivingCycleDidTest, CancelAnswersNothingWithOrWithoutAReadBefore) {
    for (int round = 0; round < 2; ++round) {
        const auto cancel = tdia::test::CancelRaw<Interface>();
        EXPECT_EQ(cancel.code, reply_code::kOk);
        EXPECT_THAT(cancel.payload, IsEmpty());
        EXPECT_THAT(ReadNow(), ElementsAre(0x01));
    }
}

TEST_F(ObdDrivingCycleDidTest, TheMetaInformationChangesNothing) {
    const auto withEntries = px::com::someip::serialization::encode(
        std::map<std::string, std::string>{{"SA", "0x0E80"}, {"TA", "0x0010"}});
    const auto handle = tdia::test::FindOne<Interface>();
    for (const auto method : {Interface::Cancel::method_id, Interface::Read::method_id}) {
        const auto empty = tdia::test::CallRaw(handle, Interface::description_word, method,
                                               tdia::test::MetaOnlyRequest());
        const auto full =
            tdia::test::CallRaw(handle, Interface::description_word, method, withEntries);
        EXPECT_EQ(full.code, empty.code);
        EXPECT_EQ(full.payload, empty.payload);
    }
}

TEST_F(ObdDrivingCycleDidTest, ParallelReadsAnswerOneWholeByteWhileReportsArrive) {
    m_peer.Offer();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (!done) {
                const auto reply = tdia::test::ReadRaw<Interface>();
                if (reply.code != reply_code::kOk ||
                    (reply.payload != Bytes{0x00} && reply.payload != Bytes{0x01})) {
                    ++wrong;
                }
            }
        });
    }
    for (std::uint8_t round = 0; round < 50; ++round) {
        m_peer.Report(ObdReport(static_cast<std::uint8_t>(round % 2)));
    }
    Deliver({Diagnostic(0, Bytes{0x07, 0x00})}, obd::Size(2));
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
}

// Its lines, built, called and destroyed, go to the log only.
TEST(ObdDrivingCycleDidLines, EveryLineIsLoggedAndNoneIsEchoed) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    tavri::obd_driving_cycle::ObdDrivingCycle tracker;
    testing::internal::CaptureStdout();
    {
        DataIdentifier_OBDDrivingCycleSetOnce_impl service{tracker};
        service.OfferService();
        EXPECT_EQ(tdia::test::ReadRaw<Interface>().code, reply_code::kOk);
        EXPECT_EQ(tdia::test::CancelRaw<Interface>().code, reply_code::kOk);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string name = "DataIdentifier_OBDDrivingCycleSetOnce_impl";
    EXPECT_THAT(tdia::test::TypedLinesOf(log, name),
                ElementsAre(tdia::test::InfoLine({name + ": CONSTRUCTOR"}),
                            tdia::test::InfoLine({name + ": Read"}),
                            tdia::test::InfoLine({name + ": Cancel"}),
                            tdia::test::InfoLine({name + ": DESTRUCTOR"})));
}

}  // namespace
