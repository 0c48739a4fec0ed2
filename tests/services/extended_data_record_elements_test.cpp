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

#include "data_record_peers.hpp"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/extended_data_record_elements.hpp"
#include "support/typed_log_lines.hpp"

namespace {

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
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using VectorElement = px::dm::data_element_vector_uint8::DataElement_vector_uint8;
using ByteElement = px::dm::data_element_uint8::DataElement_uint8;
namespace reply_code = px::com::someip::reply_code;

// Instance names of the three elements. Mileage and time stamp answer a byte vector; time
// indication answers one byte.
const std::string kMileage = "40979";
const std::string kTimeIndication = "40980";
const std::string kTimeStamp = "40981";
// Prefixes of the log lines written by the distance and time field wrappers.
const std::string kDistanceWrapper = "Distance(ExtDataRec_Param)";
const std::string kTimeWrapper = "Time(ExtDataRec_Param)";
// The time stamp Read logs this each time it has no time to answer. Tests count it before and
// after a Read.
const LogLine kTimeNotAvailable =
    WarnLine({std::string{"ExtendedDataRecordElement_Param_TimeStamp::Read: Time not available"}});

// Both helpers call the element by instance name with only meta info, so lambdas can use them
// without captures.
RawReply ReadVector(const std::string& instance) {
    return tdia::test::CallMetaOnly<VectorElement, VectorElement::Read>(instance);
}
RawReply CancelVector(const std::string& instance) {
    return tdia::test::CallMetaOnly<VectorElement, VectorElement::Cancel>(instance);
}
// The reply of a successful Read: kOk and the bytes serialized by WithLength as a vector.
RawReply Answer(const Bytes& bytes) {
    return RawReply{reply_code::kOk, WithLength(bytes)};
}
// A wrapper line is the wrapper prefix and the text as two parts, matched together with its level.
LogLine WrapperLine(ara::log::LogLevel level, const std::string& wrapper, const char* text) {
    return LogLine{level, {wrapper, std::string{text}}};
}
LogLine MileageLine(const std::string& text) {
    return InfoLine({"ExtendedDataRecordElement_Param_KmMilea: Read: " + text});
}

class ExtendedDataRecordElementsTest : public ::testing::Test {
  protected:
    // The elements are offered at construction but the peers are not, so each test chooses whether
    // the services exist.
    ExtendedDataRecordElementsTest() {
        m_mileage.OfferService();
        m_timeIndication.OfferService();
        m_timeStamp.OfferService();
    }

    // Offers both services and waits until both elements have found them.
    void OfferPeers() {
        // A Read made before both availability lines could find no proxy and answer not available.
        // OfferPeers therefore waits until each wrapper has logged that its service is available.
        m_peers.distance.Offer();
        m_peers.time.Offer();
        for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
            ASSERT_TRUE(tdia::test::WaitForLine(
                m_log, WrapperLine(ara::log::LogLevel::kInfo, wrapper,
                                   "::serviceAvailabilityCallback: Service instance available!")));
        }
    }

    std::size_t Count(const LogLine& line) const { return tdia::test::CountLine(m_log, line); }

    // Members are built in this order and destroyed in reverse: the elements first, then the
    // peers, then the runtime, and last the log capture. The capture is therefore still there for
    // lines written while the others are torn down.
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::DataRecordPeers m_peers;
    ExtendedDataRecordElement_Param_KmMilea m_mileage;
    ExtendedDataRecordElement_Param_TimeIndication m_timeIndication;
    ExtendedDataRecordElement_Param_TimeStamp m_timeStamp;
};

// Mileage: the distances a Get answers, the bytes and the line of the Read.
struct MileageCase {
    std::string name;
    // distances is the whole list the peer's Get answers, in order. answer is the three expected
    // bytes, without their prefix.
    std::vector<tdia::test::DistanceRecord> distances;
    Bytes answer;
    LogLine line;
};

class MileageTest : public ExtendedDataRecordElementsTest,
                    public ::testing::WithParamInterface<MileageCase> {};

TEST_P(MileageTest, AnswersThreeBytesOfTheFirstDecidingElement) {
    OfferPeers();
    m_peers.distance.Answer(GetParam().distances);
    // The line is counted around the Read, so this Read must write it exactly once. A usable
    // 0x0FFFFE gives the same bytes as initialising, so only the line tells those two cases apart.
    const auto before = Count(GetParam().line);
    EXPECT_EQ(ReadVector(kMileage), Answer(GetParam().answer));
    EXPECT_EQ(Count(GetParam().line), before + 1);
}

// As the cases show, the first element of type 3 that decides gives the answer. If it has a
// status, status 2 gives 0x0FFFFF and any other status gives 0x0FFFFE. Without a status it needs a
// value and qualifier 0, and it answers the low 24 bits of the value's low 32 bits: 0x01234567
// gives 23 45 67, and 0xAB00000000000102 gives 00 01 02. If no element decides, the answer is
// 0xFFFFFF.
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
    std::vector<tdia::test::TimeRecord> times;
    // answer is the five expected bytes, without their prefix. Five zero bytes mean no time.
    Bytes answer;
};

class TimeStampTest : public ExtendedDataRecordElementsTest,
                      public ::testing::WithParamInterface<TimeStampCase> {};

TEST_P(TimeStampTest, AnswersTheFirstElementOfTypeTwoWithItsSeconds) {
    OfferPeers();
    m_peers.time.Answer(GetParam().times);
    const auto warnings = Count(kTimeNotAvailable);
    EXPECT_EQ(ReadVector(kTimeStamp), Answer(GetParam().answer));
    // The warning is expected only for the all-zero answer, which every no-time case uses.
    const bool available = GetParam().answer != Bytes(5, 0x00);
    EXPECT_EQ(Count(kTimeNotAvailable), warnings + (available ? 0 : 1));
}

// The expected bytes are a zero byte, then the calendar fields packed from high bits to low. The
// fields are years after 2000 in six bits, month in four, day in five, hour in five, minute in six
// and second in six. The first second of 2000 packs year 0, month 1 and day 1 into 0x00420000. For
// 1999 the year -1 wraps to all six bits set, giving top byte 0xFF. Only the first element of type
// 2 that has seconds counts.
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

// The first element has type 2 but seconds too large to convert. The Read then ends with no time
// rather than falling back to the usable element behind it, and it writes the error and the
// not-available warning once each.
TEST_F(ExtendedDataRecordElementsTest, SecondsBeyondTheCalendarAreAConversionErrorAndNoTime) {
    OfferPeers();
    m_peers.time.Answer({Time(2U, std::numeric_limits<std::int64_t>::max()), Time(2U, 946684800)});
    EXPECT_EQ(ReadVector(kTimeStamp), Answer(Bytes(5, 0x00)));
    EXPECT_EQ(Count(tdia::test::ErrorLine({std::string{
                  "ExtendedDataRecordElement_Param_TimeStamp::GetTime: Time conversion Error!"}})),
              1U);
    EXPECT_EQ(Count(kTimeNotAvailable), 1U);
}

// The date line logs the packed value and then year, month, day, hour, minute and second, each as
// its own part. Those fields are the ones 0x559EDB5E packs.
TEST_F(ExtendedDataRecordElementsTest, TheDateLineCarriesTheWordAndTheCalendarFields) {
    OfferPeers();
    m_peers.time.Answer({Time(2U, 1623764730)});
    ASSERT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}));
    EXPECT_EQ(Count(InfoLine({std::string{"ExtendedDataRecordElement_Param_TimeStamp::"
                                          "PrepareOutData: date("},
                              std::uint32_t{0x559EDB5E}, std::string{"): "}, std::int32_t{2021},
                              std::string{":"}, std::int32_t{6}, std::string{":"}, std::int32_t{15},
                              std::string{" "}, std::int32_t{13}, std::string{":"},
                              std::int32_t{45}, std::string{":"}, std::int32_t{30}})),
              1U);
}

// No peer is offered here because the time indication needs no service. Three rounds of Read then
// Cancel show that a Cancel does not change the next Read.
TEST_F(ExtendedDataRecordElementsTest, TheTimeIndicationIsAlwaysTheByteZero) {
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ((tdia::test::CallMetaOnly<ByteElement, ByteElement::Read>(kTimeIndication)),
                  (RawReply{reply_code::kOk, {0x00}}));
        EXPECT_EQ((tdia::test::CallMetaOnly<ByteElement, ByteElement::Cancel>(kTimeIndication)),
                  (RawReply{reply_code::kOk, {}}));
    }
}

// With no peer offered, each wrapper finds no proxy and warns once. The Reads still answer kOk
// with their element's not-available bytes.
TEST_F(ExtendedDataRecordElementsTest, WithoutTheServicesNothingIsAvailable) {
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

// The withdrawal reaches the element only after a while, so WaitUntil repeats the Read until it
// answers the not-available bytes.
TEST_F(ExtendedDataRecordElementsTest, AWithdrawnServiceIsNotAskedAnyMore) {
    OfferPeers();
    m_peers.distance.Answer({Mileage(5)});
    ASSERT_EQ(ReadVector(kMileage), Answer({0x00, 0x00, 0x05}));
    m_peers.distance.Withdraw();
    // Until the element has let the proxy go, a Get of the withdrawn service fails the Read.
    EXPECT_TRUE(tdia::test::WaitUntil([] {
        const auto reply = ReadVector(kMileage);
        // While the withdrawn proxy is still held, a Read may fail with kHandlerFailed. Any other
        // code fails the test.
        EXPECT_THAT(reply.code, ::testing::AnyOf(reply_code::kOk, reply_code::kHandlerFailed));
        return reply == Answer({0xFF, 0xFF, 0xFF});
    }));
    // The not-available answer comes together with the wrapper's proxy warning.
    EXPECT_GE(Count(WrapperLine(ara::log::LogLevel::kWarn, kDistanceWrapper,
                                "::UpdateField: Proxy not available!")),
              1U);
}

// One unanswered Get per element, both at once: each Read ends after its bounded wait.
TEST_F(ExtendedDataRecordElementsTest, AGetWithoutAnswerEndsInTheTimeoutAndNothingAvailable) {
    OfferPeers();
    m_peers.distance.NeverAnswer();
    m_peers.time.NeverAnswer();
    RawReply mileage;
    // The mileage Read runs on its own thread while the time stamp Read runs here, so both Gets
    // wait at the same time. mileage is only checked after join, because the thread writes it.
    std::thread reader{[&] { mileage = ReadVector(kMileage); }};
    const auto timeStamp = ReadVector(kTimeStamp);
    reader.join();
    EXPECT_EQ(mileage, Answer({0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(timeStamp, Answer(Bytes(5, 0x00)));
    // Each wrapper reports the timeout once, while both Reads still answer kOk with their
    // not-available bytes.
    for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kWarn, wrapper,
                                    "::UpdateField: Get failed (TIMEOUT) - no data collected")),
                  1U);
    }
}

// A Cancel of the element that waits cuts the wait short; a Cancel before a Read changes nothing.
TEST_F(ExtendedDataRecordElementsTest, ACancelEndsTheWaitOfItsElementOnly) {
    OfferPeers();
    struct Waiting {
        std::string instance;
        std::string wrapper;
        Bytes answer;
        std::function<void()> neverAnswer;
        std::function<bool()> arrived;
    };
    // neverAnswer makes the peer hold its Get. arrived waits until the peer has received one Get,
    // so the Cancel reaches a Read that is already waiting.
    const std::vector<Waiting> cases = {
        {kMileage,
         kDistanceWrapper,
         {0xFF, 0xFF, 0xFF},
         [&] { m_peers.distance.NeverAnswer(); },
         [&] { return m_peers.distance.WaitForGets(1); }},
        {kTimeStamp, kTimeWrapper, Bytes(5, 0x00), [&] { m_peers.time.NeverAnswer(); },
         [&] { return m_peers.time.WaitForGets(1); }},
    };
    for (const auto& waiting : cases) {
        SCOPED_TRACE(waiting.instance);
        waiting.neverAnswer();
        RawReply read;
        std::thread reader{[&] { read = ReadVector(waiting.instance); }};
        ASSERT_TRUE(waiting.arrived());
        // The Cancel itself answers kOk with no payload. The Read it cut short answers the
        // not-available bytes, not a failure.
        EXPECT_EQ(CancelVector(waiting.instance), (RawReply{reply_code::kOk, {}}));
        reader.join();
        EXPECT_EQ(read, Answer(waiting.answer));
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kInfo, waiting.wrapper,
                                    "::UpdateField: Cancelled")),
                  1U);
        // No timeout warning is expected, because the Cancel, not the bounded wait, ended the Get.
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kWarn, waiting.wrapper,
                                    "::UpdateField: Get failed (TIMEOUT) - no data collected")),
                  0U);
    }

    // The cancel flag does not outlive the Read it ended, nor does an earlier Cancel stop a Read.
    m_peers.distance.Answer({Mileage(0x010203)});
    m_peers.time.Answer({Time(2U, 1623764730)});
    EXPECT_EQ(CancelVector(kMileage).code, reply_code::kOk);
    EXPECT_EQ(CancelVector(kTimeStamp).code, reply_code::kOk);
    // 0x010203 answers 01 02 03. A cancel flag still set from the earlier Read would give FF FF FF
    // here.
    EXPECT_EQ(ReadVector(kMileage), Answer({0x01, 0x02, 0x03}));
    EXPECT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}));
}

TEST_F(ExtendedDataRecordElementsTest, AFailedGetFailsTheReadAndTheElementStaysUsable) {
    OfferPeers();
    // Fail makes each peer's Get fail. The element then answers kHandlerFailed with an empty
    // payload, not the not-available bytes.
    m_peers.distance.Fail();
    m_peers.time.Fail();
    for (const auto& instance : {kMileage, kTimeStamp}) {
        const auto reply = ReadVector(instance);
        EXPECT_EQ(reply.code, reply_code::kHandlerFailed) << instance;
        EXPECT_THAT(reply.payload, IsEmpty()) << instance;
    }
    // Answers set after the failure must reach the same elements, so the failed Get must not block
    // the next Read.
    m_peers.distance.Answer({Mileage(0x0A)});
    m_peers.time.Answer({Time(2U, 946684800)});
    EXPECT_EQ(ReadVector(kMileage), Answer({0x00, 0x00, 0x0A}));
    EXPECT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x00, 0x42, 0x00, 0x00}));
}

// Reads of both elements at once while the answers change: each Read answers the whole bytes of
// one of the answers, never a mixture.
TEST_F(ExtendedDataRecordElementsTest, ParallelReadsEachAnswerOneWholeValue) {
    OfferPeers();
    // The four whole replies a Read may give, two per element. The set orders them by code and
    // then by payload.
    const std::set<RawReply, bool (*)(const RawReply&, const RawReply&)> expected{
        {Answer({0x11, 0x22, 0x33}), Answer({0x44, 0x55, 0x66}),
         Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}), Answer({0x00, 0x00, 0x42, 0x00, 0x00})},
        [](const RawReply& a, const RawReply& b) {
            return std::tie(a.code, a.payload) < std::tie(b.code, b.payload);
        }};
    m_peers.distance.Answer({Mileage(0x112233)});
    m_peers.time.Answer({Time(2U, 1623764730)});
    // Two Reads over 4 passes give the 8 replies checked below. The lambda gets the pass number
    // and switches both peers between the two answer sets, with even passes using the first set.
    const auto replies = tdia::test::CallInParallel(
        {[] { return ReadVector(kMileage); }, [] { return ReadVector(kTimeStamp); }}, 4,
        [&](std::uint32_t pass) {
            if (pass % 2 == 0) {
                m_peers.distance.Answer({Mileage(0x112233)});
                m_peers.time.Answer({Time(2U, 1623764730)});
            } else {
                m_peers.distance.Answer({Mileage(0x445566)});
                m_peers.time.Answer({Time(2U, 946684800)});
            }
        });
    ASSERT_EQ(replies.size(), 8U);
    for (const auto& reply : replies) {
        // Each reply must be one whole expected answer. Bytes mixed from the two answers, such as
        // 11 22 66, match none of them.
        EXPECT_EQ(expected.count(reply), 1U) << ::testing::PrintToString(reply);
    }
}

// The lines of each element, built, read, cancelled and destroyed, in the log only.
TEST(ExtendedDataRecordElementLines, EachElementWritesItsOwnLinesToTheLogOnly) {
    // This test has no peers and no fixture, so the Reads find no service and write the
    // not-available lines.
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    testing::internal::CaptureStdout();
    {
        // The elements live in this block so that their DESTRUCTOR lines are written before the
        // log is checked.
        ExtendedDataRecordElement_Param_KmMilea mileage;
        ExtendedDataRecordElement_Param_TimeIndication timeIndication;
        ExtendedDataRecordElement_Param_TimeStamp timeStamp;
        mileage.OfferService();
        timeIndication.OfferService();
        timeStamp.OfferService();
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
    // Nothing reaches standard output: unlike the counter identifiers, these elements write only
    // to the log.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The constructor and destructor lines come under ExtendedDataRecordElement_ParamKmMilea. The
    // Read and Cancel lines come under ExtendedDataRecordElement_Param_KmMilea. Each name is
    // therefore checked on its own.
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
    EXPECT_THAT(
        tdia::test::TypedLinesOf(log, indication),
        ElementsAre(InfoLine({indication + ": CONSTRUCTOR"}), InfoLine({indication + ": Read"}),
                    InfoLine({indication + ": Cancel"}), InfoLine({indication + ": DESTRUCTOR"})));
    const std::string stamp = "ExtendedDataRecordElement_Param_TimeStamp";
    // The not-available warning falls between Read and Cancel, because the Read had no time to
    // answer.
    EXPECT_THAT(tdia::test::TypedLinesOf(log, stamp),
                ElementsAre(InfoLine({stamp + ": CONSTRUCTOR"}), InfoLine({stamp + ": Read"}),
                            kTimeNotAvailable, InfoLine({stamp + ": Cancel"}),
                            InfoLine({stamp + ": DESTRUCTOR"})));
    // Each field wrapper goes with its element, after the element's own line.
    for (const auto& wrapper : {kDistanceWrapper, kTimeWrapper}) {
        // Each wrapper writes its verbose DESTRUCTOR line once, when its element is destroyed.
        EXPECT_EQ(tdia::test::CountLine(
                      log, WrapperLine(ara::log::LogLevel::kVerbose, wrapper, ": DESTRUCTOR")),
                  1U);
    }
}

}  // namespace
