// The three data elements of the extended data records that the Diagnostic Manager reads: the
// mileage (3 bytes) and the UTC time stamp (5 bytes), both fetched from a vehicle service on every
// Read, and the time indication (1 byte, always 0). The extension service offers and withdraws
// them; they never offer themselves.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "px/dm/data_element_uint8/DataElement_uint8.h"
#include "px/dm/data_element_vector_uint8/DataElement_vector_uint8.h"
#include "zul/services/distance/Distance.h"
#include "zul/services/time/Time.h"

namespace tavri::diag::dtc {

// One field of a vehicle service read on demand: the search for any instance runs from Start()
// on; Fetch() asks for the field afresh and waits at most about 2 seconds; Cancel() ends every
// wait of a Fetch() under way.
template <class Wrapper, class Value>
class FieldOnDemand {
  public:
    // Builds the field's wrapper under its name, without notifications, and starts the search.
    void Start(std::string name) {
        m_wrapper = std::make_unique<Wrapper>(std::move(name), typename Wrapper::Callback{});
        m_wrapper->init();
    }

    // The field's value just fetched; nothing before Start(), when there is no proxy, no answer in
    // time or a cancel. A failed Get leaves as its exception.
    std::optional<Value> Fetch() {
        if (!m_wrapper || !m_wrapper->UpdateField()) {
            return std::nullopt;
        }
        Value value;
        m_wrapper->GetFieldValue(value);
        return value;
    }

    void Cancel() {
        if (m_wrapper) {
            m_wrapper->CancelUpdateField();
        }
    }

  private:
    std::unique_ptr<Wrapper> m_wrapper;
};

class ExtendedDataRecordElement_Param_KmMilea
    : public px::dm::data_element_vector_uint8::skeleton::DataElement_vector_uint8Skeleton {
  public:
    using Interface = px::dm::data_element_vector_uint8::DataElement_vector_uint8;
    using Records = std::vector<zul::services::distance::datatypes::DT_distances_struct>;
    enum DistanceStatus : std::uint8_t { kValid = 0, kInit = 1, kError = 2, kNotAvailable = 3 };

    ExtendedDataRecordElement_Param_KmMilea();
    ~ExtendedDataRecordElement_Param_KmMilea() override;
    ExtendedDataRecordElement_Param_KmMilea(const ExtendedDataRecordElement_Param_KmMilea&) =
        delete;
    ExtendedDataRecordElement_Param_KmMilea& operator=(
        const ExtendedDataRecordElement_Param_KmMilea&) = delete;

    // Ends a wait of a Read for the distances.
    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // Three bytes: the mileage's low 24 bits, big-endian, or 0F FF FE (initialising), 0F FF FF
    // (error), FF FF FF (not available).
    qm::com::Future<Interface::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

    // Fetches the distances; value is written only for kValid.
    DistanceStatus GetDistance(std::uint32_t& value);

  private:
    using Wrapper = tavri::tools::ProxyFieldWrapper<
        zul::services::distance::proxy::DistanceProxy,
        decltype(zul::services::distance::proxy::DistanceProxy::distances),
        &zul::services::distance::proxy::DistanceProxy::distances, Records>;
    FieldOnDemand<Wrapper, Records> m_distanceField;
};

class ExtendedDataRecordElement_Param_TimeIndication
    : public px::dm::data_element_uint8::skeleton::DataElement_uint8Skeleton {
  public:
    using Interface = px::dm::data_element_uint8::DataElement_uint8;

    ExtendedDataRecordElement_Param_TimeIndication();
    ~ExtendedDataRecordElement_Param_TimeIndication() override;
    ExtendedDataRecordElement_Param_TimeIndication(
        const ExtendedDataRecordElement_Param_TimeIndication&) = delete;
    ExtendedDataRecordElement_Param_TimeIndication& operator=(
        const ExtendedDataRecordElement_Param_TimeIndication&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // Always the byte 0.
    qm::com::Future<Interface::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;
};

class ExtendedDataRecordElement_Param_TimeStamp
    : public px::dm::data_element_vector_uint8::skeleton::DataElement_vector_uint8Skeleton {
  public:
    using Interface = px::dm::data_element_vector_uint8::DataElement_vector_uint8;
    using Records = std::vector<zul::services::time::datatypes::DT_times_struct>;

    ExtendedDataRecordElement_Param_TimeStamp();
    ~ExtendedDataRecordElement_Param_TimeStamp() override;
    ExtendedDataRecordElement_Param_TimeStamp(const ExtendedDataRecordElement_Param_TimeStamp&) =
        delete;
    ExtendedDataRecordElement_Param_TimeStamp& operator=(
        const ExtendedDataRecordElement_Param_TimeStamp&) = delete;

    // Ends a wait of a Read for the times.
    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // Five bytes: 00, then the packed UTC date and time big-endian; five zero bytes when the time
    // is not available.
    qm::com::Future<Interface::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

    // Fetches the times; true when time holds the UTC date and time of the first usable element.
    bool GetTime(std::tm& time);
    // Writes bytes 0 to 4 of out (at least 5 bytes long).
    static void PrepareOutData(const std::tm& time, std::vector<std::uint8_t>& out);

  private:
    using Wrapper =
        tavri::tools::ProxyFieldWrapper<zul::services::time::proxy::TimeProxy,
                                        decltype(zul::services::time::proxy::TimeProxy::times),
                                        &zul::services::time::proxy::TimeProxy::times, Records>;
    FieldOnDemand<Wrapper, Records> m_timeField;
};

}  // namespace tavri::diag::dtc
