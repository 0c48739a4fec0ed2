#include "state/immobilizer_mgr.hpp"

#include <algorithm>

#include "ara/log/logging.h"
#include "state/doip_vin_source.hpp"

namespace tavri::diag {

namespace {
// The element of the immobilizer's information that carries the VIN.
constexpr std::uint32_t kVinElement = 1;
}  // namespace

ImmobilizerMgr::ImmobilizerMgr()
    : m_infoField{std::make_unique<FieldWrapper>("ImmobilizerProxy",
                                                 [this](bool available, std::vector<Info>& values) {
                                                     ImmobilizerInfoUpdated(available, values);
                                                 })} {
    m_infoField->init();
}

ImmobilizerMgr::~ImmobilizerMgr() {
    // The field's handlers create the DoIP source and replace the VIN. The wrapper goes first:
    // once it is gone no handler runs or starts, so none can reach the source or the VIN while
    // they go.
    m_infoField.reset();
    if (m_doipVin) {
        // No call may reach the source while it is being deleted.
        m_doipVin->StopOfferService();
        m_doipVin.reset();
    }
}

void ImmobilizerMgr::ImmobilizerInfoUpdated(bool available, const std::vector<Info>& values) {
    if (!available || values.empty()) {
        ara::log::LogInfo() << "ImmobilizerMgr::ImmobilizerInfoUpdated: not available!";
        return;
    }
    for (const auto& record : values) {
        if (!record.elementId.has_value() || *record.elementId != kVinElement) {
            ara::log::LogWarn()
                << "ImmobilizerMgr::ImmobilizerInfoUpdated: elementId has none or unknown value";
            continue;
        }
        if (!record.vin.has_value()) {
            ara::log::LogInfo() << "ImmobilizerMgr::ImmobilizerInfoUpdated: VIN not available yet";
            continue;
        }
        VinReceived(*record.vin);
    }
}

void ImmobilizerMgr::VinReceived(const std::string& vin) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock{m_vinMutex};
        m_vin = vin;
        first = !m_vinReceived;
    }
    if (first) {
        // A source whose offer failed before is offered again rather than built twice.
        if (!m_doipVin) {
            m_doipVin = std::make_unique<DataIdentifier_VIN>(*this);
        }
        m_doipVin->OfferService();
        // Only a source that stands makes the VIN known; otherwise the next VIN tries again.
        std::lock_guard<std::mutex> lock{m_vinMutex};
        m_vinReceived = true;
    }
    ara::log::LogInfo() << "ImmobilizerMgr::ImmobilizerInfoUpdated: VIN=" << vin;
}

bool ImmobilizerMgr::GetVIN(VinBytes& vin) const {
    std::lock_guard<std::mutex> lock{m_vinMutex};
    if (!m_vinReceived) {
        return false;
    }
    const auto length = std::min(m_vin.size(), vin.size());
    for (std::size_t index = 0; index < length; ++index) {
        vin[index] = static_cast<std::uint8_t>(m_vin[index]);
    }
    return true;
}

bool ImmobilizerMgr::GetVIN(std::string& vin) const {
    std::lock_guard<std::mutex> lock{m_vinMutex};
    if (!m_vinReceived) {
        return false;
    }
    vin = m_vin;
    return true;
}

}  // namespace tavri::diag
