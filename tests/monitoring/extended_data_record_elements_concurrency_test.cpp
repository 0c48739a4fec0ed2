// The extended-data-record elements when calls run at once: a Cancel that ends the wait of a Read
// running on another thread, and Reads of both elements at once while the answers change.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "extended_data_record_elements_fixture.hpp"
#include "support/com_support.hpp"

namespace {

using namespace tdia::test::data_record_elements;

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
    const std::vector<Waiting> cases = {
        {kMileage,
         kDistanceWrapper,
         {0xFF, 0xFF, 0xFF},
         [&] { m_peers.distance.NeverAnswerGet(); },
         [&] { return m_peers.distance.WaitForGets(1); }},
        {kTimeStamp, kTimeWrapper, Bytes(5, 0x00), [&] { m_peers.time.NeverAnswerGet(); },
         [&] { return m_peers.time.WaitForGets(1); }},
    };
    for (const auto& waiting : cases) {
        SCOPED_TRACE(waiting.instance);
        waiting.neverAnswer();
        RawReply read;
        std::thread reader{[&] { read = ReadVector(waiting.instance); }};
        ASSERT_TRUE(waiting.arrived());
        EXPECT_EQ(CancelVector(waiting.instance), (RawReply{reply_code::kOk, {}}));
        reader.join();
        EXPECT_EQ(read, Answer(waiting.answer));
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kInfo, waiting.wrapper,
                                    "::UpdateField: Cancelled")),
                  1U);
        EXPECT_EQ(Count(WrapperLine(ara::log::LogLevel::kWarn, waiting.wrapper,
                                    "::UpdateField: Get failed (TIMEOUT) - no data collected")),
                  0U);
    }

    // The cancel flag does not outlive the Read it ended, nor does an earlier Cancel stop a Read.
    m_peers.distance.AnswerGetWith({Mileage(0x010203)});
    m_peers.time.AnswerGetWith({Time(2U, 1623764730)});
    EXPECT_EQ(CancelVector(kMileage).code, reply_code::kOk);
    EXPECT_EQ(CancelVector(kTimeStamp).code, reply_code::kOk);
    EXPECT_EQ(ReadVector(kMileage), Answer({0x01, 0x02, 0x03}));
    EXPECT_EQ(ReadVector(kTimeStamp), Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}));
}

// Reads of both elements at once while the answers change: each Read answers the whole bytes of
// one of the answers, never a mixture.
TEST_F(ExtendedDataRecordElementsTest, ParallelReadsEachAnswerOneWholeValue) {
    OfferPeers();
    const std::set<RawReply, bool (*)(const RawReply&, const RawReply&)> expected{
        {Answer({0x11, 0x22, 0x33}), Answer({0x44, 0x55, 0x66}),
         Answer({0x00, 0x55, 0x9E, 0xDB, 0x5E}), Answer({0x00, 0x00, 0x42, 0x00, 0x00})},
        [](const RawReply& a, const RawReply& b) {
            return std::tie(a.code, a.payload) < std::tie(b.code, b.payload);
        }};
    m_peers.distance.AnswerGetWith({Mileage(0x112233)});
    m_peers.time.AnswerGetWith({Time(2U, 1623764730)});
    const auto replies = tdia::test::CallInParallel(
        {[] { return ReadVector(kMileage); }, [] { return ReadVector(kTimeStamp); }}, 4,
        [&](std::uint32_t pass) {
            if (pass % 2 == 0) {
                m_peers.distance.AnswerGetWith({Mileage(0x112233)});
                m_peers.time.AnswerGetWith({Time(2U, 1623764730)});
            } else {
                m_peers.distance.AnswerGetWith({Mileage(0x445566)});
                m_peers.time.AnswerGetWith({Time(2U, 946684800)});
            }
        });
    ASSERT_EQ(replies.size(), 8U);
    for (const auto& reply : replies) {
        EXPECT_EQ(expected.count(reply), 1U) << ::testing::PrintToString(reply);
    }
}

}  // namespace
