// The immobilizer manager against a real immobilizer service in a peer process: which records
// set the VIN, what each notification writes to the log, the DoIP source that the first VIN
// brings up, what GetVIN gives for VINs of every length, and readers and teardown while VINs
// arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "immobilizer_mgr_fixture.hpp"
#include "immobilizer_peer.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/dm/doip/VINInformation.h"
#include "state/immobilizer_mgr.hpp"
#include "support/service_trace.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace tdia::test::immobilizer_mgr;

TEST_F(ImmobilizerMgrTest, WithoutAnyRecordBothReadersAreRefusedAndNoSourceIsOffered) {
    // The manager is built before the immobilizer service is offered. Its handler still writes
    // kNotAvailable once, and neither reader gets a VIN.
    ImmobilizerMgr manager;
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable));
    EXPECT_EQ(VinBytesOf(manager), std::nullopt);
    EXPECT_EQ(VinTextOf(manager), std::nullopt);
    EXPECT_EQ(SourcesOffered(), 0U);

    // A service with an empty field changes nothing either.
    m_peer.Offer();
    // The log was not cleared, so the offer's empty field is the second kNotAvailable.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable, 2));
    EXPECT_EQ(VinTextOf(manager), std::nullopt);
    EXPECT_EQ(SourcesOffered(), 0U);
    // No DataIdentifier_VIN was ever constructed, not merely none left offered.
    EXPECT_EQ(tdia::test::CountLine(m_log, kSourceBuilt), 0U);
}

// One notification: its records, the lines they write in order (between the wrapper's line and
// the marker's), and what the manager holds afterwards.
struct NotificationCase {
    const char* name;
    // All of them are delivered as one notification.
    InfoRecords records;
    // The handler's lines for the records, in order; Deliver waits for the last one before it
    // sends its marker.
    std::vector<LogLine> lines;
    // The VIN the text reader must give afterwards; std::nullopt means GetVIN refuses.
    std::optional<std::string> vin;
};

void PrintTo(const NotificationCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NotificationTest : public ImmobilizerMgrTest,
                         public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, EveryUsableRecordReplacesTheVinAndTheFirstBringsUpTheSource) {
    const auto& param = GetParam();
    // Connected has cleared the log, so only this notification's lines and the marker's lines
    // remain.
    const auto manager = Connected();
    Deliver(param.records, param.lines.back());

    // Each notification, the marker's included, starts with the wrapper's kReceived line, and the
    // marker's own handling writes kNotAvailable. For AnEmptyList this gives kReceived,
    // kNotAvailable, kReceived, kNotAvailable.
    std::vector<LogLine> expected{kReceived};
    expected.insert(expected.end(), param.lines.begin(), param.lines.end());
    expected.push_back(kReceived);
    expected.push_back(immobilizer::kNotAvailable);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, ""), ElementsAreArray(expected));

    EXPECT_EQ(VinTextOf(*manager), param.vin);
    // A held VIN means that exactly one DoIP source is bound and one offer was traced; without a
    // VIN there are none of either.
    const std::size_t sources = param.vin ? 1U : 0U;
    EXPECT_EQ(SourcesOffered(), sources);
    EXPECT_EQ(SourceOffers(), sources);
}

// In the first case, element 2 warns, element 1 without a VIN writes kNotYet, and element 1 with a
// VIN first constructs the source and then writes its VIN line. In TheLastUsableRecordWins, the
// source is built once before the first VIN line, the second VIN replaces the first, and the
// unknown element 7 after them clears nothing. An empty VIN string still counts as a VIN and
// brings up the source.
INSTANTIATE_TEST_SUITE_P(
    Records, NotificationTest,
    ::testing::Values(
        NotificationCase{"AnOtherElementAnElementWithoutVinAndAVin",
                         {Info(2U, kOtherVin17), Info(1U, std::nullopt), Info(1U, kVin17)},
                         {immobilizer::kUnknownElement, immobilizer::kNotYet, kSourceBuilt,
                          immobilizer::VinLine(kVin17)},
                         kVin17},
        NotificationCase{"ARecordWithoutElementId",
                         {Info(std::nullopt, kVin17)},
                         {immobilizer::kUnknownElement},
                         std::nullopt},
        NotificationCase{
            "ElementZero", {Info(0U, kVin17)}, {immobilizer::kUnknownElement}, std::nullopt},
        NotificationCase{
            "AnElementWithoutVin", {Info(1U, std::nullopt)}, {immobilizer::kNotYet}, std::nullopt},
        NotificationCase{"TheLastUsableRecordWins",
                         {Info(1U, kOtherVin17), Info(1U, kVin17), Info(7U, "IGNORED")},
                         {kSourceBuilt, immobilizer::VinLine(kOtherVin17),
                          immobilizer::VinLine(kVin17), immobilizer::kUnknownElement},
                         kVin17},
        NotificationCase{"AnEmptyVinCounts",
                         {Info(1U, "")},
                         {kSourceBuilt, immobilizer::VinLine("")},
                         std::string{}},
        NotificationCase{"AnEmptyList", {}, {immobilizer::kNotAvailable}, std::nullopt}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ImmobilizerMgrTest, ALaterVinReplacesTheFirstWithoutASecondSource) {
    const auto manager = Connected();
    DeliverVin(kVin17);
    DeliverVin(kOtherVin17);
    EXPECT_EQ(VinTextOf(*manager), kOtherVin17);
    // kSourceBuilt is counted over every line since Connected cleared the log, so the second VIN
    // built no further source.
    EXPECT_EQ(tdia::test::CountLine(m_log, kSourceBuilt), 1U);
    EXPECT_EQ(SourceOffers(), 1U);
    EXPECT_EQ(SourcesOffered(), 1U);
}

// GetVIN into 17 × 0xFF after a first VIN of this length.
struct LengthCase {
    const char* name;
    // The only VIN delivered.
    std::string vin;
    // What VinBytesOf must give: the VIN's first 17 bytes over 0xFF.
    VinBytes bytes;
};

void PrintTo(const LengthCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class VinLengthTest : public ImmobilizerMgrTest,
                      public ::testing::WithParamInterface<LengthCase> {};

// For Twenty, the bytes hold only "ABCDEFGHIJKLMNOPQ" while the text reader returns all 20
// characters. For Empty, GetVIN accepts and leaves all 17 bytes at 0xFF; VinBytesOf tells this
// apart from a refusal by returning a value instead of std::nullopt.
TEST_P(VinLengthTest, GetVinWritesAtMost17BytesAndLeavesTheRest) {
    const auto& param = GetParam();
    const auto manager = Connected();
    DeliverVin(param.vin);
    EXPECT_EQ(VinBytesOf(*manager), param.bytes);
    EXPECT_EQ(VinTextOf(*manager), param.vin);
    EXPECT_EQ(SourcesOffered(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Lengths, VinLengthTest,
                         ::testing::Values(LengthCase{"Empty", "", Filled(0xFF)},
                                           LengthCase{"Five", "ABCDE", OverFF("ABCDE")},
                                           LengthCase{"Seventeen", kVin17, OverFF(kVin17)},
                                           LengthCase{"Twenty", "ABCDEFGHIJKLMNOPQRST",
                                                      OverFF("ABCDEFGHIJKLMNOPQ")}),
                         [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ImmobilizerMgrTest, ALostServiceLeavesTheVinAndTheSource) {
    const auto manager = Connected();
    DeliverVin(kVin17);
    m_peer.Withdraw();
    // Connected cleared its own line, so the count of 2 is the DeliverVin marker plus the empty
    // value that comes with the withdrawal.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable, 2));
    EXPECT_EQ(VinBytesOf(*manager), OverFF(kVin17));
    EXPECT_EQ(VinTextOf(*manager), kVin17);
    EXPECT_EQ(SourcesOffered(), 1U);
    // The trace shows no withdrawal of the DoIP source, even though the service that feeds it went
    // away.
    EXPECT_THAT(tdia::test::ServicesSeen(m_log, "withdrawn"),
                ::testing::Not(::testing::Contains(Vin::service_id)));

    // A service that comes back replaces the VIN with its own; still no second source.
    m_peer.Offer();
    // The third kNotAvailable is the returning service's first, empty value.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable, 3));
    DeliverVin(kOtherVin17);
    EXPECT_EQ(VinTextOf(*manager), kOtherVin17);
    // Still one offer over the whole test.
    EXPECT_EQ(SourceOffers(), 1U);
}

TEST_F(ImmobilizerMgrTest, ASourceThatCannotBeBuiltIsTriedAgainWithTheNextVin) {
    // The DoIP source's instance exists already, so the first VIN cannot bring it up.
    auto taken = px::com::binding::ServerPort::Create(Vin::service_id, "1", Vin::description_word,
                                                      px::com::Method_call_processing_mode::kEvent);
    // The port stays held until taken.reset(), which frees the instance.
    const auto manager = Connected();
    const auto marks = tdia::test::CountLine(m_log, immobilizer::kNotAvailable);
    // The VIN is sent without DeliverVin, whose wait for the VIN line would never end.
    m_peer->SetInfo(tdia::test::VinReport(kVin17));
    // The failed handler writes nothing more of its own; the marker after it tells it is done.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kReceived));
    m_peer->SetInfo({});
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable, marks + 1));
    // A VIN whose source could not be built is not kept, and no VIN line was written for it.
    EXPECT_EQ(VinTextOf(*manager), std::nullopt);
    EXPECT_EQ(tdia::test::CountLine(m_log, immobilizer::VinLine(kVin17)), 0U);

    taken.reset();
    DeliverVin(kOtherVin17);
    EXPECT_EQ(VinTextOf(*manager), kOtherVin17);
    EXPECT_EQ(SourcesOffered(), 1U);
    // The count runs over the whole log since Connected, so the failed attempt wrote no
    // kSourceBuilt and the retry wrote one.
    EXPECT_EQ(tdia::test::CountLine(m_log, kSourceBuilt), 1U);
}

TEST_F(ImmobilizerMgrTest, TheSourceIsWithdrawnBeforeItIsDeletedAndTheManagerWritesNoLineOfItsOwn) {
    auto manager = Connected();
    DeliverVin(kVin17);
    // Only the teardown's lines remain to be checked.
    m_log.Clear();
    manager.reset();

    EXPECT_EQ(SourcesOffered(), 0U);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, ""),
                ElementsAre(tdia::test::VerboseLine({"ImmobilizerProxy", ": DESTRUCTOR"}),
                            InfoLine({"DataIdentifier_VIN: DESTRUCTOR"})));
    // The withdrawal's trace record comes before the source's last line.
    const auto messages = m_log.Messages();
    std::optional<std::size_t> withdrawn;
    std::optional<std::size_t> destroyed;
    // The loop keeps the last index of each match; the typed lines above hold a single destructor
    // line.
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const auto text = messages[index].Text();
        if (text.find("\"withdrawn\"") != std::string::npos &&
            text.find(Vin::service_id) != std::string::npos) {
            withdrawn = index;
        }
        if (text == "DataIdentifier_VIN: DESTRUCTOR") {
            destroyed = index;
        }
    }
    ASSERT_TRUE(withdrawn && destroyed);
    // The source is withdrawn before its destructor writes its line.
    EXPECT_LT(*withdrawn, *destroyed);
}

}  // namespace
