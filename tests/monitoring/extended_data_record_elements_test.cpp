// The extended-data-record elements against real distance and time services in a peer process:
// the bytes each Read answers on the wire, the fetch that finds no service, gets no answer, is
// cancelled or fails, parallel Reads, and the elements' lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "extended_data_record_elements_fixture.hpp"
#include "monitoring/extended_data_record_elements.hpp"
#include "px/com/someip/message.h"
#include "services/data_record_peers.hpp"
#include "services/service_test_support.hpp"
#include "support/log_lines.hpp"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace tdia::test::data_record_elements;

// Mileage: the distances a Get answers, the bytes and the line of the Read.
struct MileageCase {
    // distances are what the peer's Get answers, answer the three bytes the Read must reply, and
    // line the one line that this Read writes.
    std::string name;
    std::vector<tdia::test::DistanceRecord> distances;
    Bytes answer;
    LogLine line;
};

class MileageTest : public ExtendedDataRecordElementsTest,
                    public ::testing::WithParamInterface<MileageCase> {};

TEST_P(MileageTest, AnswersThreeBytesOfTheFirstDecidingElement) {
    OfferPeers();
    m_peers.distance.AnswerGetWith(GetParam().distances);
    // Counts the line before and after the Read so lines left by earlier steps do not count; the
    // Read must add exactly one.
    const auto before = Count(GetParam().line);
    EXPECT_EQ(ReadVector(kMileage), Answer(GetParam().answer));
    EXPECT_EQ(Count(GetParam().line), before + 1);
}

// Worked cases: 0x01234567 drops its top byte 0x01 and answers 23 45 67; 0xAB00000000000102 keeps
// only its low 32 bits, 0x00000102, and answers 00 01 02. Initialising answers 0F FF FE, an error
// 0F FF FF and nothing available FF FF FF, so the 0x0FFFFE case shows that a value equal to the
// initialising answer is still logged as a distance. In the skipping case the Mileage element
// decides, and the Distance after it, whose status two would answer an error, is never reached.
INSTANTIATE_TEST_SUITE_P(
    Distances, MileageTest,
    ::testing::Values(
        MileageCase{
            "UsableValueDropsItsTopByte",
            {Mileage(0x01234567)},
            {0x23, 0x45, 0x67},
            LogLine{ara::log::LogLevel::kInfo,
                    {std::string{"ExtendedDataRecordElement_Param_KmMilea: Read: Distance:"},
                     std::uint32_t{0x01234567}}}},
        MileageCase{
            "OnlyTheLow32BitsOfTheValueCount",
            {Mileage(0xAB000000'00000102ULL)},
            {0x00, 0x01, 0x02},
            LogLine{ara::log::LogLevel::kInfo,
                    {std::string{"ExtendedDataRecordElement_Param_KmMilea: Read: Distance:"},
                     std::uint32_t{0x00000102}}}},
        MileageCase{
            "UsableValueThatLooksLikeInitialising",
            {Mileage(0x0FFFFE)},
            {0x0F, 0xFF, 0xFE},
            LogLine{ara::log::LogLevel::kInfo,
                    {std::string{"ExtendedDataRecordElement_Param_KmMilea: Read: Distance:"},
                     std::uint32_t{0x0FFFFE}}}},
        MileageCase{"StatusOtherThanTwoIsInitialising",
                    {Distance(3U, 42U, 5U, 0U)},
                    {0x0F, 0xFF, 0xFE},
                    MileageLine("Distance Init")},
        MileageCase{"StatusTwoIsAnErrorEvenWithAUsableValue",
                    {Distance(3U, 42U, 2U, 0U)},
                    {0x0F, 0xFF, 0xFF},
                    MileageLine("Distance Error")},
        MileageCase{"StatusDecidesWithoutAValue",
                    {Distance(3U, std::nullopt, 0U, std::nullopt)},
                    {0x0F, 0xFF, 0xFE},
                    MileageLine("Distance Init")},
        MileageCase{
            "UnusableElementsAreSkippedForTheNextOfTypeThree",
            {Distance(std::nullopt, 1U, std::nullopt, 0U), Distance(4U, 2U, 2U, 0U),
             Distance(3U, 9U, std::nullopt, 1U), Distance(3U, std::nullopt, std::nullopt, 0U),
             Distance(3U, 9U, std::nullopt, std::nullopt), Mileage(0x000A0B0C),
             Distance(3U, 0U, 2U, 0U)},
            {0x0A, 0x0B, 0x0C},
            LogLine{ara::log::LogLevel::kInfo,
                    {std::string{"ExtendedDataRecordElement_Param_KmMilea: Read: Distance:"},
                     std::uint32_t{0x000A0B0C}}}},
        MileageCase{"NoDistances", {}, {0xFF, 0xFF, 0xFF}, MileageLine("Distance Not Available")},
        MileageCase{"NoUsableElementOfTypeThree",
                    {Distance(2U, 5U, std::nullopt, 0U), Distance(3U, 5U, std::nullopt, 1U)},
                    {0xFF, 0xFF, 0xFF},
                    MileageLine("Distance Not Available")}),
    tdia::test::CaseName{});

// Time stamp: the times a Get answers and the five bytes of the Read.
struct TimeStampCase {
    std::string name;
    // times are what the time peer's Get answers; an answer of five zero bytes stands for no time
    // found.
    std::vector<tdia::test::TimeRecord> times;
    Bytes answer;
};

class TimeStampTest : public ExtendedDataRecordElementsTest,
                      public ::testing::WithParamInterface<TimeStampCase> {};

TEST_P(TimeStampTest, AnswersTheFirstElementOfTypeTwoWithItsSeconds) {
    OfferPeers();
    m_peers.time.AnswerGetWith(GetParam().times);
    const auto warnings = Count(kTimeNotAvailable);
    EXPECT_EQ(ReadVector(kTimeStamp), Answer(GetParam().answer));
    // The warning must be added by this Read exactly when its answer is the five zero bytes.
    const bool available = GetParam().answer != Bytes(5, 0x00);
    EXPECT_EQ(Count(kTimeNotAvailable), warnings + (available ? 0 : 1));
}

// In the skipping case, elements lacking type two or seconds are passed over, and the first usable
// one decides even though another usable one follows it.
INSTANTIATE_TEST_SUITE_P(
    Times, TimeStampTest,
    ::testing::Values(
        TimeStampCase{"MidYear2021", {Time(2U, 1623764730)}, {0x00, 0x55, 0x9E, 0xDB, 0x5E}},
        TimeStampCase{
            "TheFirstSecondOf2000", {Time(2U, 946684800)}, {0x00, 0x00, 0x42, 0x00, 0x00}},
        TimeStampCase{"TheLastSecondOf1999WrapsTheYear",
                      {Time(2U, 946684799)},
                      {0x00, 0xFF, 0x3F, 0x7E, 0xFB}},
        TimeStampCase{"ElementsWithoutTypeTwoOrSecondsAreSkipped",
                      {Time(1U, 946684800), Time(2U, std::nullopt), Time(std::nullopt, 0),
                       Time(2U, 1623764730), Time(2U, 946684800)},
                      {0x00, 0x55, 0x9E, 0xDB, 0x5E}},
        TimeStampCase{"NoElementOfTypeTwoWithSeconds",
                      {Time(1U, 1623764730), Time(2U, std::nullopt)},
                      Bytes(5, 0x00)},
        TimeStampCase{"NoTimes", {}, Bytes(5, 0x00)}),
    tdia::test::CaseName{});

TEST_F(ExtendedDataRecordElementsTest, SecondsBeyondTheCalendarAreAConversionErrorAndNoTime) {
    OfferPeers();
    // The first type-two element fails its conversion, and the Read answers no time instead of
    // moving on to the usable element behind it; the error line and the warning are each written
    // once.
    m_peers.time.AnswerGetWith(
        {Time(2U, std::numeric_limits<std::int64_t>::max()), Time(2U, 946684800)});
    EXPECT_EQ(ReadVector(kTimeStamp), Answer(Bytes(5, 0x00)));
    EXPECT_EQ(Count(tdia::test::ErrorLine({std::string{
                  "ExtendedDataRecordElement_Param_TimeStamp::GetTime: Time conversion Error!"}})),
              1U);
    EXPECT_EQ(Count(kTimeNotAvailable), 1U);
}

TEST_F(ExtendedDataRecordElementsTest, TheDateLineCarriesTheWordAndTheCalendarFields) {
    OfferPeers();
    m_peers.time.AnswerGetWith({Time(2U, 1623764730)});
    ASSERT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}));
    // For this time the line holds the word 0x559EDB5E, which is the last four bytes of the
    // answer, followed by the calendar fields.
    EXPECT_EQ(Count(InfoLine({std::string{"ExtendedDataRecordElement_Param_TimeStamp::"
                                          "PrepareOutData: date("},
                              std::uint32_t{0x559EDB5E}, std::string{"): "}, std::int32_t{2021},
                              std::string{":"}, std::int32_t{6}, std::string{":"}, std::int32_t{15},
                              std::string{" "}, std::int32_t{13}, std::string{":"},
                              std::int32_t{45}, std::string{":"}, std::int32_t{30}})),
              1U);
}

TEST_F(ExtendedDataRecordElementsTest, TheTimeIndicationIsAlwaysTheByteZero) {
    // No peers are offered, yet Read answers the byte 0 in every round and Cancel an empty
    // payload.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ((tdia::test::CallMetaOnly<ByteElement, ByteElement::Read>(kTimeIndication)),
                  (RawReply{reply_code::kOk, {0x00}}));
        EXPECT_EQ((tdia::test::CallMetaOnly<ByteElement, ByteElement::Cancel>(kTimeIndication)),
                  (RawReply{reply_code::kOk, {}}));
    }
}

TEST_F(ExtendedDataRecordElementsTest, WithoutTheServicesNothingIsAvailable) {
    // Without OfferPeers neither service is found: the Reads answer their not-available bytes, and
    // each wrapper warns once that its proxy is missing.
    EXPECT_EQ(ReadVector(kMileage), Answer({0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ReadVector(kTimeStamp), Answer(Bytes(5, 0x00)));
    for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kWarn, wrapper,
                                    "::UpdateField: Proxy not available!")),
                  1U);
    }
    EXPECT_EQ(Count(MileageLine("Distance Not Available")), 1U);
    EXPECT_EQ(Count(kTimeNotAvailable), 1U);
}

TEST_F(ExtendedDataRecordElementsTest, AWithdrawnServiceIsNotAskedAnyMore) {
    OfferPeers();
    m_peers.distance.AnswerGetWith({Mileage(5)});
    // A first Read succeeds, so the proxy exists when the service is withdrawn.
    ASSERT_EQ(ReadVector(kMileage), Answer({0x00, 0x00, 0x05}));
    m_peers.distance.Withdraw();
    // Until the element has let the proxy go, a Get of the withdrawn service fails the Read.
    EXPECT_TRUE(tdia::test::WaitUntil([] {
        const auto reply = ReadVector(kMileage);
        // An attempt may still fail the call or answer kOk while the proxy remains; the wait ends
        // at the first not-available answer.
        EXPECT_THAT(reply.code, ::testing::AnyOf(reply_code::kOk, reply_code::kHandlerFailed));
        return reply == Answer({0xFF, 0xFF, 0xFF});
    }));
    EXPECT_GE(Count(WrapperLine(ara::log::LogLevel::kWarn, kDistanceWrapper,
                                "::UpdateField: Proxy not available!")),
              1U);
}

// One unanswered Get per element, both at once: each Read ends after its bounded wait.
TEST_F(ExtendedDataRecordElementsTest, AGetWithoutAnswerEndsInTheTimeoutAndNothingAvailable) {
    OfferPeers();
    m_peers.distance.NeverAnswerGet();
    m_peers.time.NeverAnswerGet();
    RawReply mileage;
    // The mileage Read runs on its own thread while the time-stamp Read runs here, so both Gets
    // wait unanswered at the same time.
    std::thread reader{[&] { mileage = ReadVector(kMileage); }};
    const auto timeStamp = ReadVector(kTimeStamp);
    reader.join();
    EXPECT_EQ(mileage, Answer({0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(timeStamp, Answer(Bytes(5, 0x00)));
    // Each wrapper logs its timeout exactly once, and each Read answers its element's
    // not-available bytes.
    for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kWarn, wrapper,
                                    "::UpdateField: Get failed (TIMEOUT) - no data collected")),
                  1U);
    }
}

TEST_F(ExtendedDataRecordElementsTest, AFailedGetFailsTheReadAndTheElementStaysUsable) {
    OfferPeers();
    m_peers.distance.FailGet();
    m_peers.time.FailGet();
    for (const auto& instance : {kMileage, kTimeStamp}) {
        // A failed Get fails the whole call with kHandlerFailed and an empty payload, unlike a
        // missing service, which answers the not-available bytes.
        const auto reply = ReadVector(instance);
        EXPECT_EQ(reply.code, reply_code::kHandlerFailed) << instance;
        EXPECT_THAT(reply.payload, IsEmpty()) << instance;
    }
    // With the peers answering again, the same elements reply normally.
    m_peers.distance.AnswerGetWith({Mileage(0x0A)});
    m_peers.time.AnswerGetWith({Time(2U, 946684800)});
    EXPECT_EQ(ReadVector(kMileage), Answer({0x00, 0x00, 0x0A}));
    EXPECT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x00, 0x42, 0x00, 0x00}));
}

// The lines of each element, built, read, cancelled and destroyed, in the log only.
TEST(ExtendedDataRecordElementLines, EachElementWritesItsOwnLinesToTheLogOnly) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    // Stdout is captured to show that the elements write nothing outside the log.
    testing::internal::CaptureStdout();
    {
        ExtendedDataRecordElement_Param_KmMilea mileage;
        ExtendedDataRecordElement_Param_TimeIndication timeIndication;
        ExtendedDataRecordElement_Param_TimeStamp timeStamp;
        mileage.OfferService();
        timeIndication.OfferService();
        timeStamp.OfferService();
        // No peers are offered, so the mileage Read logs Distance Not Available and the time-stamp
        // Read its warning.
        for (const auto& instance : {kMileage, kTimeStamp}) {
            EXPECT_EQ(ReadVector(instance).code, reply_code::kOk);
            EXPECT_EQ(CancelVector(instance).code, reply_code::kOk);
        }
        EXPECT_EQ((tdia::test::CallMetaOnly<ByteElement, ByteElement::Read>(kTimeIndication).code),
                  reply_code::kOk);
        EXPECT_EQ(
            (tdia::test::CallMetaOnly<ByteElement, ByteElement::Cancel>(kTimeIndication).code),
            reply_code::kOk);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The mileage element writes its constructor and destructor lines under
    // ExtendedDataRecordElement_ParamKmMilea and its Read and Cancel lines under
    // ExtendedDataRecordElement_Param_KmMilea, so each prefix is filtered on its own.
    EXPECT_THAT(
        tdia::test::TypedLinesOf(log, "ExtendedDataRecordElement_ParamKmMilea"),
        ElementsAre(InfoLine({std::string{"ExtendedDataRecordElement_ParamKmMilea: CONSTRUCTOR"}}),
                    InfoLine({std::string{"ExtendedDataRecordElement_ParamKmMilea: DESTRUCTOR"}})));
    EXPECT_THAT(
        tdia::test::TypedLinesOf(log, "ExtendedDataRecordElement_Param_KmMilea"),
        ElementsAre(InfoLine({std::string{"ExtendedDataRecordElement_Param_KmMilea: Read"}}),
                    MileageLine("Distance Not Available"),
                    InfoLine({std::string{"ExtendedDataRecordElement_Param_KmMilea: Cancel"}})));
    const std::string indication = "ExtendedDataRecordElement_Param_TimeIndication";
    // The time indication writes only its lifetime and call lines, with nothing between Read and
    // Cancel.
    EXPECT_THAT(
        tdia::test::TypedLinesOf(log, indication),
        ElementsAre(InfoLine({indication + ": CONSTRUCTOR"}), InfoLine({indication + ": Read"}),
                    InfoLine({indication + ": Cancel"}), InfoLine({indication + ": DESTRUCTOR"})));
    const std::string stamp = "ExtendedDataRecordElement_Param_TimeStamp";
    // The time-stamp warning falls between its Read and Cancel lines.
    EXPECT_THAT(tdia::test::TypedLinesOf(log, stamp),
                ElementsAre(InfoLine({stamp + ": CONSTRUCTOR"}), InfoLine({stamp + ": Read"}),
                            kTimeNotAvailable, InfoLine({stamp + ": Cancel"}),
                            InfoLine({stamp + ": DESTRUCTOR"})));
    // Each field wrapper goes with its element, after the element's own line.
    for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
        // Only counted, not placed in order: one verbose destructor line per wrapper.
        EXPECT_EQ(tdia::test::CountLine(
                      log, WrapperLine(ara::log::LogLevel::kVerbose, wrapper, ": DESTRUCTOR")),
                  1U);
    }
}

}  // namespace
