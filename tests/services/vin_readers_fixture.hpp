// The tests of the two readers of the vehicle identification number, data identifier 0xF190 and
// the DoIP source, over a real immobilizer manager that follows a real immobilizer service: the
// readers under test, what they answer, and a fixture that builds a reader and delivers VINs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/vehicle_identification_number.hpp"
#include "state/doip_vin_source.hpp"
#include "state/immobilizer_mgr.hpp"
#include "state/immobilizer_peer.hpp"
#include "support/log_lines.hpp"

namespace tdia::test::vin_readers {

using tavri::diag::ImmobilizerMgr;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::RawReply;
using Bytes = std::vector<std::uint8_t>;
using F190 = zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber;
using Vin = px::dm::doip::VINInformation;
namespace immobilizer = tdia::test::immobilizer;
namespace reply_code = px::com::someip::reply_code;

inline const std::string kVin17 = "WVWZZZ1JZXW000001";
inline const std::string kOtherVin17 = "TMBJJ7NE8L0123456";

inline Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A successful Read on the wire: the array's length 17, then its bytes.
inline Bytes Answer(const Bytes& bytes) {
    EXPECT_EQ(bytes.size(), 17U);
    return tdia::test::WithLength(bytes);
}

// The text's first 17 bytes over 0xFF.
inline Bytes OverFF(const std::string& text) {
    Bytes bytes(17, 0xFF);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 17), bytes.begin());
    return bytes;
}

// The line that shows the bytes answered, each as an 8-bit number.
inline LogLine Returned(const std::string& implementation, const Bytes& bytes) {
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

inline void PrintTo(const VinReader& reader, std::ostream* out) {
    *out << reader.name;
}

inline std::shared_ptr<void> BuildF190(ImmobilizerMgr& manager) {
    auto service = std::make_shared<
        zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber_impl>(manager);
    service->OfferService();
    return service;
}

inline std::shared_ptr<void> TheManagersOwn(ImmobilizerMgr&) {
    return nullptr;
}

inline const VinReader kF190Reader{"F190", "DataIdentifier_VehicleIdentificationNumber_impl",
                                   &BuildF190, &tdia::test::ReadRaw<F190>,
                                   &tdia::test::CancelRaw<F190>};
inline const VinReader kDoipReader{"DoipSource", "DataIdentifier_VIN", &TheManagersOwn,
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

}  // namespace tdia::test::vin_readers
