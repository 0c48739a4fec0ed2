// The vehicle identification number (VIN) as the vehicle's immobilizer service last reported it,
// for the readers of the VIN. The first VIN brings up the DoIP source of the VIN, which this
// manager owns and keeps offered from then on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "zul/services/immobilizer/Immobilizer.h"

namespace tavri::diag {

class DataIdentifier_VIN;

class ImmobilizerMgr {
  public:
    using Info = zul::services::immobilizer::datatypes::DT_info_struct;
    // The VIN as its readers answer it.
    static constexpr std::size_t kVinLength = 17;
    using VinBytes = std::array<std::uint8_t, kVinLength>;

    // Starts the search for the immobilizer service.
    ImmobilizerMgr();
    virtual ~ImmobilizerMgr();
    ImmobilizerMgr(const ImmobilizerMgr&) = delete;
    ImmobilizerMgr& operator=(const ImmobilizerMgr&) = delete;

    // Called by the field wrapper only. Every usable record replaces the VIN, the last one of
    // the notification wins; the first one ever also creates and offers the DoIP source. Nothing
    // clears the VIN, not even the loss of the service (available false).
    void ImmobilizerInfoUpdated(bool available, const std::vector<Info>& values);

    // False, with vin untouched, until the first VIN has arrived. Then true: the VIN's first
    // min(length, 17) characters are written over the front of vin, the rest of vin keeps what it
    // held.
    bool GetVIN(VinBytes& vin) const;
    // False, with vin untouched, until the first VIN has arrived; then true with the whole VIN.
    bool GetVIN(std::string& vin) const;

  private:
    using Proxy = zul::services::immobilizer::proxy::ImmobilizerProxy;
    using FieldWrapper = tools::ProxyFieldWrapper<
        Proxy, ara::com::internal::proxy::Field<zul::services::immobilizer::Immobilizer::info>,
        &Proxy::info, std::vector<Info>>;

    void VinReceived(const std::string& vin);

    std::unique_ptr<FieldWrapper> m_infoField;
    // The handler replaces the flag and the VIN on the field's strand while readers copy them on
    // server threads: both are read and written only under this lock.
    mutable std::mutex m_vinMutex;
    bool m_vinReceived{false};
    std::string m_vin;
    // Touched by the field's handler only, and by the destructor once the handler can no longer
    // run.
    std::unique_ptr<DataIdentifier_VIN> m_doipVin;
};

}  // namespace tavri::diag
