// The tests of the immobilizer manager: a real immobilizer service in a peer process, what GetVIN
// gives, and a fixture that builds the manager on the offered service and delivers VINs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "immobilizer_peer.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/dm/doip/VINInformation.h"
#include "state/immobilizer_mgr.hpp"
#include "support/service_trace.hpp"

namespace tdia::test::immobilizer_mgr {

using tavri::diag::ImmobilizerMgr;
using tdia::test::ImmobilizerPeer;
using tdia::test::Info;
using tdia::test::InfoLine;
using tdia::test::InfoRecords;
using tdia::test::LogLine;
using VinBytes = ImmobilizerMgr::VinBytes;
using Vin = px::dm::doip::VINInformation;
namespace immobilizer = tdia::test::immobilizer;

inline const std::string kVin17 = "WVWZZZ1JZXW000001";
inline const std::string kOtherVin17 = "TMBJJ7NE8L0123456";
inline const LogLine kReceived = InfoLine({"ImmobilizerProxy", ": RECEIVE HANDLER"});
inline const LogLine kSourceBuilt = InfoLine({"DataIdentifier_VIN: CONSTRUCTOR"});

inline VinBytes Filled(std::uint8_t byte) {
    VinBytes bytes;
    bytes.fill(byte);
    return bytes;
}

// The text's first bytes over 0xFF.
inline VinBytes OverFF(const std::string& text) {
    auto bytes = Filled(0xFF);
    for (std::size_t index = 0; index < text.size() && index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>(text[index]);
    }
    return bytes;
}

// What GetVIN into 17 × 0xFF gives, or nothing when it answers false.
inline std::optional<VinBytes> VinBytesOf(const ImmobilizerMgr& manager) {
    auto bytes = Filled(0xFF);
    if (!manager.GetVIN(bytes)) {
        EXPECT_EQ(bytes, Filled(0xFF)) << "a refused GetVIN touched the array";
        return std::nullopt;
    }
    return bytes;
}

inline std::optional<std::string> VinTextOf(const ImmobilizerMgr& manager) {
    std::string vin = "untouched";
    if (!manager.GetVIN(vin)) {
        EXPECT_EQ(vin, "untouched") << "a refused GetVIN touched the string";
        return std::nullopt;
    }
    return vin;
}

class ImmobilizerMgrTest : public ::testing::Test {
  protected:
    // Builds the manager on the offered service and waits until it holds the service's first,
    // empty value; the log starts afresh after that.
    std::unique_ptr<ImmobilizerMgr> Connected() {
        m_peer.Offer();
        auto manager = std::make_unique<ImmobilizerMgr>();
        EXPECT_TRUE(tdia::test::WaitForLine(m_log, immobilizer::kNotAvailable));
        m_log.Clear();
        return manager;
    }

    void Deliver(const InfoRecords& records, const LogLine& lastLine) {
        ASSERT_TRUE(immobilizer::Deliver(m_peer, m_log, records, lastLine));
    }
    void DeliverVin(const std::string& vin) {
        ASSERT_TRUE(immobilizer::DeliverVin(m_peer, m_log, vin));
    }

    // How often the runtime saw the DoIP source offered.
    std::size_t SourceOffers() const {
        const auto offered = tdia::test::ServicesSeen(m_log, "offered");
        return static_cast<std::size_t>(
            std::count(offered.begin(), offered.end(), Vin::service_id));
    }
    static std::size_t SourcesOffered() {
        return px::com::binding::Find(Vin::service_id, "1").size();
    }

    ara::log::LogCapture m_log;
    // Traced, so that offers and withdrawals can be read back.
    px::com::runtime::Component_singleton m_runtime{true, ""};
    ImmobilizerPeer m_peer;
};

}  // namespace tdia::test::immobilizer_mgr
