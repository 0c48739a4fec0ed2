// The two readers of the vehicle identification number, data identifier 0xF190 and the DoIP
// source, over a real immobilizer manager that follows a real immobilizer service: their 17 bytes
// on the wire, the older bytes that a shorter VIN leaves in place, the refusal before any VIN,
// parallel Reads while the VIN changes, and which of their lines are echoed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "service_test_support.hpp"
#include "services/vehicle_identification_number.hpp"
#include "state/doip_vin_source.hpp"
#include "state/immobilizer_mgr.hpp"
#include "state/immobilizer_peer.hpp"
#include "support/log_lines.hpp"
#include "vin_readers_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tdia::test::vin_readers;

TEST_P(VinReaderTest, AnswersThe17BytesOfTheVinAndLogsEachOfThem) {
    DeliverVin(kVin17);
    m_log.Clear();
    EXPECT_EQ(Read(), Answer(BytesOf(kVin17)));
    const auto& name = GetParam().implementation;
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, name),
                ElementsAre(InfoLine({name + ": Read"}), Returned(name, BytesOf(kVin17))));
}

TEST_P(VinReaderTest, AShorterVinLeavesTheOlderBytesBehindIt) {
    DeliverVin(kVin17);
    EXPECT_EQ(Read(), Answer(BytesOf(kVin17)));
    DeliverVin("ABCDE");
    const Bytes mixed = BytesOf("ABCDE" + kVin17.substr(5));
    EXPECT_EQ(Read(), Answer(mixed));
    EXPECT_EQ(tdia::test::CountLine(m_log, Returned(GetParam().implementation, mixed)), 1U);
    DeliverVin(kOtherVin17);
    EXPECT_EQ(Read(), Answer(BytesOf(kOtherVin17)));
}
INSTANTIATE_TEST_SUITE_P(Readers, VinReaderTest, ::testing::Values(kF190Reader, kDoipReader),
                         [](const auto& reader) { return std::string{reader.param.name}; });

// The first VIN of the manager's life, and the reader's answer to it.
struct FirstVin {
    const char* name;
    std::string vin;
    Bytes answer;
};

class FirstVinTest : public VinReaderBase,
                     public ::testing::WithParamInterface<std::tuple<VinReader, FirstVin>> {};

TEST_P(FirstVinTest, PositionsNoVinReachedStayFF) {
    const auto& [reader, first] = GetParam();
    Start(reader);
    DeliverVin(first.vin);
    EXPECT_EQ(Read(), Answer(first.answer));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FirstVinTest,
    ::testing::Combine(::testing::Values(kF190Reader, kDoipReader),
                       ::testing::Values(FirstVin{"Empty", "", Bytes(17, 0xFF)},
                                         FirstVin{"Five", "ABCDE", OverFF("ABCDE")},
                                         FirstVin{"Twenty", "ABCDEFGHIJKLMNOPQRST",
                                                  BytesOf("ABCDEFGHIJKLMNOPQ")})),
    [](const auto& testCase) {
        return std::string{std::get<0>(testCase.param).name} + "_" +
               std::get<1>(testCase.param).name;
    });

class VinReaderLinesTest : public VinReaderBase, public ::testing::WithParamInterface<VinReader> {};

// Built, read, cancelled and destroyed: only the Cancel line reaches standard output.
TEST_P(VinReaderLinesTest, EveryLineGoesToTheLogAndOnlyCancelIsEchoed) {
    const auto& name = GetParam().implementation;
    testing::internal::CaptureStdout();
    Start(GetParam());
    DeliverVin(kVin17);
    EXPECT_EQ(Read(), Answer(BytesOf(kVin17)));
    const auto cancel = GetParam().cancel();
    EXPECT_EQ(cancel.code, reply_code::kOk);
    EXPECT_THAT(cancel.payload, IsEmpty());
    Stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), name + ": Cancel\n");
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, name),
                ElementsAre(InfoLine({name + ": CONSTRUCTOR"}), InfoLine({name + ": Read"}),
                            Returned(name, BytesOf(kVin17)), InfoLine({name + ": Cancel"}),
                            InfoLine({name + ": DESTRUCTOR"})));
}

INSTANTIATE_TEST_SUITE_P(Readers, VinReaderLinesTest, ::testing::Values(kF190Reader, kDoipReader),
                         [](const auto& reader) { return std::string{reader.param.name}; });

// Only 0xF190 stands before the first VIN; the DoIP source does not exist then.
TEST_F(VinReaderBase, F190IsRefusedWith31UntilTheFirstVinAndAnswersAfterTheServiceIsGone) {
    Start(kF190Reader);
    const auto& name = kF190Reader.implementation;
    EXPECT_EQ(kF190Reader.read(), (RawReply{F190::UDSServiceFailed::error_id, {0x31}}));
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, name + ": Read"),
                ElementsAre(InfoLine({name + ": Read"}),
                            tdia::test::WarnLine({name + ": Read: GetVIN FAILED"})));

    DeliverVin(kVin17);
    EXPECT_EQ(Read(), Answer(BytesOf(kVin17)));
    const auto losses = tdia::test::CountLine(m_log, immobilizer::kNotAvailable);
    m_peer.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable, losses + 1));
    EXPECT_EQ(Read(), Answer(BytesOf(kVin17)));
}

}  // namespace
