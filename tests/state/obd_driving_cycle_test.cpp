// The OBD driving-cycle flag against a real update-coordination service: which reports change
// it, what each report writes to the log, and the diagnostic information as it stands on the
// wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "obd_driving_cycle_fixture.hpp"
#include "obd_reports.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "state/obd_driving_cycle.hpp"
#include "support/com_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavri::obd_driving_cycle::ObdDrivingCycle;
using tdia::test::Diagnostic;
using tdia::test::DiagnosticRecords;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::ObdReport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using Interface = tdia::test::update_coordination::TavriUpdateCoordination;
using tdia::test::obd::kEmptyData;
using tdia::test::obd::kMarker;
using tdia::test::obd::kMarkerType;
using tdia::test::obd::kNoData;
using tdia::test::obd::kOutOfRange;
using tdia::test::obd::kRule;
using tdia::test::obd::kTypeAbsent;
using tdia::test::obd::kTypePresent;
using tdia::test::obd::NotAvailable;
using tdia::test::obd::OtherType;
using tdia::test::obd::Size;
using tdia::test::obd::Value;
using tdia::test::obd_driving_cycle::ObdDrivingCycleTest;

// Waits until the tracker's flag has this value.
bool WaitForFlag(const ObdDrivingCycle& tracker, bool expected) {
    // WaitUntil polls the lambda, so the result is false only when the flag had not reached the
    // expected value by the time WaitUntil gave up.
    return tdia::test::WaitUntil(
        [&] { return tracker.GetObdDrivingCycleInitiallySet() == expected; });
}

// The peer is never offered here, so the tracker only ever learns that no service is present.
TEST_F(ObdDrivingCycleTest, TheFlagIsSetUntilTheServiceHasReportedAndStaysWhenNoneIsFound) {
    ObdDrivingCycle tracker;
    EXPECT_TRUE(tracker.GetObdDrivingCycleInitiallySet());
    // The not-available line with service false and size 0 is the tracker's answer to the absent
    // service; waiting for it makes the second check run after that answer, which leaves the flag
    // set.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, NotAvailable(false, 0)));
    EXPECT_TRUE(tracker.GetObdDrivingCycleInitiallySet());
}

TEST_F(ObdDrivingCycleTest, WritesNoLineOfItsOwnWhenBuiltOrDestroyed) {
    {
        ObdDrivingCycle tracker;
        // Waiting inside the scope makes sure the absence has been handled before the tracker is
        // destroyed, so the destructor line is the last one.
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, NotAvailable(false, 0)));
    }
    // The filter matches both the proxy's lines and the update rule's lines; the exact list shows
    // that nothing else is written between the availability callback and the destructor.
    EXPECT_THAT(
        tdia::test::TypedLinesOf(m_log, "ObdDrivingCycle"),
        ElementsAre(InfoLine({"ObdDrivingCycleProxy",
                              "::serviceAvailabilityCallback: No service instance available!"}),
                    NotAvailable(false, 0),
                    tdia::test::VerboseLine({"ObdDrivingCycleProxy", ": DESTRUCTOR"})));
}

TEST_F(ObdDrivingCycleTest, ALostServiceLeavesTheLastReportInForce) {
    m_peer.Offer();
    ObdDrivingCycle tracker;
    // A report of type 0 with data 00 clears the flag; Deliver returns once the value line and the
    // marker after it have been handled.
    Deliver(ObdReport(0), Value(0));
    ASSERT_FALSE(tracker.GetObdDrivingCycleInitiallySet());

    m_peer.Withdraw();
    // Withdrawing the service yields the same not-available line as a service that was never
    // offered, yet the flag keeps its cleared value instead of going back to its initial true.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, NotAvailable(false, 0)));
    EXPECT_FALSE(tracker.GetObdDrivingCycleInitiallySet());
}

// One report, handled after an optional report {type 0, data <prime>} that set the flag first.
struct UpdateCase {
    const char* name;
    // When set, a report {type 0, data prime} is handled first, so the flag starts from prime == 1
    // rather than from its initial true.
    std::optional<std::uint8_t> prime;
    DiagnosticRecords report;
    // The update rule's lines for the report, in order; the last is the one Deliver waits for, so
    // no case may leave the list empty.
    std::vector<LogLine> lines;
    bool flag;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const UpdateCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class UpdateRuleTest : public ObdDrivingCycleTest,
                       public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateRuleTest, OnlyAUsableLastRecordSetsTheFlag) {
    const auto& param = GetParam();
    m_peer.Offer();
    ObdDrivingCycle tracker;
    // The peer starts out holding the marker, so this line shows the tracker has handled the
    // service's initial value before anything is reported.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, OtherType(kMarkerType)));
    if (param.prime) {
        Deliver(ObdReport(*param.prime), Value(*param.prime));
        // Priming with 0 gives false and priming with 1 gives true, so a case expecting the other
        // value proves that its report changed the flag.
        ASSERT_EQ(tracker.GetObdDrivingCycleInitiallySet(), *param.prime == 1);
    }
    // Clearing here keeps only the report's lines and the marker's two, which RuleLines drops.
    m_log.Clear();

    Deliver(param.report, param.lines.back());
    EXPECT_THAT(RuleLines(), ElementsAreArray(param.lines));
    EXPECT_EQ(tracker.GetObdDrivingCycleInitiallySet(), param.flag);
}

// Across the cases the flag changes only when the last record has type 0 and non-empty data whose
// last byte is 0 or 1, and that byte becomes the flag (05 01 gives 1). Any other report leaves the
// flag where the priming or its initial true put it: a last byte of 05, another type, no type, no
// data, empty data or an empty list.
INSTANTIATE_TEST_SUITE_P(
    Reports, UpdateRuleTest,
    ::testing::Values(
        UpdateCase{"ZeroClears", std::nullopt, ObdReport(0), {Size(1), Value(0)}, false},
        UpdateCase{"OneSetsAgain", 0, ObdReport(1), {Size(1), Value(1)}, true},
        UpdateCase{
            "TheLastByteCounts", 0, {Diagnostic(0, Bytes{0x05, 0x01})}, {Size(2), Value(1)}, true},
        UpdateCase{"ALastByteAboveOneIsOutOfRange",
                   0,
                   {Diagnostic(0, Bytes{0x01, 0x05})},
                   {Size(2), Value(5), kOutOfRange},
                   false},
        UpdateCase{"OnlyTheLastRecordIsLookedAt",
                   std::nullopt,
                   {Diagnostic(0, Bytes{0x00}), Diagnostic(3, Bytes{0x01})},
                   {kTypePresent, OtherType(3)},
                   true},
        UpdateCase{"ARecordOfAnotherTypeIsNotInterpreted",
                   0,
                   {Diagnostic(3, Bytes{0x01})},
                   {kTypePresent, OtherType(3)},
                   false},
        UpdateCase{"ARecordWithoutType",
                   std::nullopt,
                   {Diagnostic(std::nullopt, Bytes{0x00})},
                   {kTypeAbsent},
                   true},
        UpdateCase{"ARecordWithoutData", 0, {Diagnostic(0, std::nullopt)}, {kNoData}, false},
        UpdateCase{
            "ARecordWithEmptyData", 1, {Diagnostic(0, Bytes{})}, {Size(0), kEmptyData}, true},
        UpdateCase{"AnEmptyList", 0, {}, {NotAvailable(true, 0)}, false}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });
// The diagnostic information {type 0, data 01} as it stands on the wire: the list's length 17,
// the record's length 13, type 0 under tag 20 00, data of one byte under tag 70 01.
const Bytes kInitiallySetOnWire{0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x0D, 0x20, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x70, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01};

TEST_F(ObdDrivingCycleTest, TheGeneratedServiceSendsTheReportAsTheFixedBytes) {
    // The value is reported before the service is offered, so the very first Get already returns
    // it.
    m_peer.Report(ObdReport(1));
    m_peer.Offer();
    // The getter is called directly, with an empty payload, on the fixture's instance and without
    // any tracker, so the reply shows the field's bytes as the service sends them.
    const auto reply =
        tdia::test::CallRaw(tdia::test::FindOne<Interface>("1"), Interface::description_word,
                            Interface::diagnosticInformation::Get::method_id, {});
    EXPECT_EQ(reply.code, px::com::someip::reply_code::kOk);
    EXPECT_EQ(reply.payload, kInitiallySetOnWire);
}

TEST_F(ObdDrivingCycleTest, TheFixedBytesReachTheTrackerAsOneRecordOfTypeZeroWithDataOne) {
    // A service that sends bytes as they are, first with the last byte 00.
    auto port = px::com::binding::ServerPort::Create(Interface::service_id, "2",
                                                     Interface::description_word,
                                                     px::com::Method_call_processing_mode::kEvent);
    port->DeclareField(Interface::diagnosticInformation::notifier_id,
                       Interface::diagnosticInformation::Get::method_id);
    port->DeclareField(Interface::supplyVoltage::notifier_id,
                       Interface::supplyVoltage::Get::method_id);
    port->SetFieldValue(Interface::supplyVoltage::notifier_id, {0x00, 0x00, 0x00, 0x00});
    // Copying all but the last byte and appending 00 gives {type 0, data 00}, a report that clears
    // the flag.
    Bytes cleared{kInitiallySetOnWire.begin(), kInitiallySetOnWire.end() - 1};
    cleared.push_back(0x00);
    port->SetFieldValue(Interface::diagnosticInformation::notifier_id, cleared);
    // This hand-built port on instance 2 answers with exactly these bytes, and the fixture's peer
    // is never offered in this test.
    port->Offer();

    ObdDrivingCycle tracker;
    // The flag turning false shows that the tracker found this port and decoded the cleared bytes.
    ASSERT_TRUE(WaitForFlag(tracker, false));
    m_log.Clear();
    // Setting the field again sends the new bytes to the subscribed tracker.
    port->SetFieldValue(Interface::diagnosticInformation::notifier_id, kInitiallySetOnWire);
    EXPECT_TRUE(WaitForFlag(tracker, true));
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, Value(1)));
    // Size 1 and value 1 show that the bytes arrived as one record whose data is the single byte
    // 01.
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, kRule), ElementsAre(Size(1), Value(1)));
}

}  // namespace
