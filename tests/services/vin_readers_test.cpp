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
#include "support/typed_log_lines.hpp"

namespace {

using tavri::diag::ImmobilizerMgr;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::RawReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using F190 = zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber;
using Vin = px::dm::doip::VINInformation;
namespace immobilizer = tdia::test::immobilizer;
namespace reply_code = px::com::someip::reply_code;

const std::string kVin17 = "WVWZZZ1JZXW000001";
const std::string kOtherVin17 = "TMBJJ7NE8L0123456";

Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A successful Read on the wire: the array's length 17, then its bytes.
Bytes Answer(const Bytes& bytes) {
    EXPECT_EQ(bytes.size(), 17U);
    return tdia::test::WithLength(bytes);
}

// The text's first 17 bytes over 0xFF.
Bytes OverFF(const std::string& text) {
    Bytes bytes(17, 0xFF);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 17), bytes.begin());
    return bytes;
}

// The line that shows the bytes answered, each as an 8-bit number.
LogLine Returned(const std::string& implementation, const Bytes& bytes) {
    std::vector<ara::log::Argument> arguments{
        implementation + ": Read VIN returned: ", std::string{"["}, bytes.at(0)};
    for (std::size_t index = 1; index < bytes.size(); ++index) {
        arguments.emplace_back(std::string{", "});
        arguments.emplace_back(bytes[index]);
    }
    arguments.emplace_back(std::string{"]"});
    return InfoLine(std::move(arguments));
}

// A reader under test: how it comes to stand over the manager, and the Diagnostic Manager's calls.
struct VinReader {
    const char* name;
    std::string implementation;
    // 0xF190 is built and offered by the test; the DoIP source is the manager's own.
    std::shared_ptr<void> (*make)(ImmobilizerMgr&);
    RawReply (*read)();
    RawReply (*cancel)();
};

void PrintTo(const VinReader& reader, std::ostream* out) {
    *out << reader.name;
}

std::shared_ptr<void> BuildF190(ImmobilizerMgr& manager) {
    auto service = std::make_shared<
        zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber_impl>(manager);
    service->OfferService();
    return service;
}

std::shared_ptr<void> TheManagersOwn(ImmobilizerMgr&) {
    return nullptr;
}

const VinReader kF190Reader{"F190", "DataIdentifier_VehicleIdentificationNumber_impl", &BuildF190,
                            &tdia::test::ReadRaw<F190>, &tdia::test::CancelRaw<F190>};
const VinReader kDoipReader{"DoipSource", "DataIdentifier_VIN", &TheManagersOwn,
                            &tdia::test::ReadRaw<Vin>, &tdia::test::CancelRaw<Vin>};

class VinReaderBase : public ::testing::Test {
  protected:
    // The manager on the offered service, holding its first, empty value, and the reader over it.
    void Start(const VinReader& reader) {
        m_peer.Offer();
        m_manager = std::make_unique<ImmobilizerMgr>();
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable));
        m_readerUnderTest = &reader;
        m_reader = reader.make(*m_manager);
    }
    void Stop() {
        m_reader.reset();
        m_manager.reset();
    }

    void DeliverVin(const std::string& vin) {
        ASSERT_TRUE(immobilizer::DeliverVin(m_peer, m_log, vin));
    }
    // The payload of a successful Read.
    Bytes Read() {
        const auto reply = m_readerUnderTest->read();
        EXPECT_EQ(reply.code, reply_code::kOk);
        return reply.payload;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::ImmobilizerPeer m_peer;
    std::unique_ptr<ImmobilizerMgr> m_manager;
    const VinReader* m_readerUnderTest{nullptr};
    std::shared_ptr<void> m_reader;
};

class VinReaderTest : public VinReaderBase, public ::testing::WithParamInterface<VinReader> {
  protected:
    void SetUp() override { Start(GetParam()); }
};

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

TEST_P(VinReaderTest, ParallelReadsAnswerOneWholeVinWhileItChanges) {
    DeliverVin(kVin17);
    const auto replies = tdia::test::CallInParallel(
        std::vector<std::function<RawReply()>>(4, GetParam().read), 25, [this](std::uint32_t pass) {
            m_peer.Report(tdia::test::VinReport(pass % 2 == 0 ? kOtherVin17 : kVin17));
        });
    const RawReply first{reply_code::kOk, Answer(BytesOf(kVin17))};
    const RawReply second{reply_code::kOk, Answer(BytesOf(kOtherVin17))};
    for (const auto& reply : replies) {
        EXPECT_TRUE(reply == first || reply == second) << ::testing::PrintToString(reply);
    }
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
