// Data identifier 0x0261 over a real OBD driving-cycle tracker that follows a real
// update-coordination service: its one byte before and after reports, Cancel, the meta
// information and its lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "obd_driving_cycle_did_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "service_test_support.hpp"
#include "services/obd_driving_cycle_did.hpp"
#include "state/obd_driving_cycle.hpp"
#include "state/obd_reports.hpp"

namespace {

using tdia::test::Diagnostic;
using tdia::test::ObdReport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
namespace obd = tdia::test::obd;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::obd_driving_cycle_did;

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
