// The identification data identifiers whose bytes the ECU's configuration keeps in the
// key-value store. Each Read reads its key afresh, so a changed store is answered at once.
// A stored value shorter than the record leaves the positions it does not reach at zero; bytes
// beyond the record are ignored.
#pragma once

#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "services/stored_identification.hpp"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"
#include "zul/services/diag/d_01a7/DataIdentifier_SoftwareVendor.h"
#include "zul/services/diag/d_f197/DataIdentifier_ZUSystemNameOrEngineType.h"
#include "zul/services/diag/d_f1aa/DataIdentifier_ZUWorkshopSystemName.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/diag/d_f1b6/DataIdentifier_SystemIdentification.h"

namespace zul::services::diag {

namespace d_01a6 {

// "SWCLIdentification": one byte and two 16-bit numbers. A missing key throws out of Read.
class DataIdentifier_SWCLIdentification_impl
    : public skeleton::DataIdentifier_SWCLIdentificationSkeleton {
  public:
    explicit DataIdentifier_SWCLIdentification_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_SWCLIdentification_impl() override;
    DataIdentifier_SWCLIdentification_impl(const DataIdentifier_SWCLIdentification_impl&) = delete;
    DataIdentifier_SWCLIdentification_impl& operator=(
        const DataIdentifier_SWCLIdentification_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_SWCLIdentification::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::StoredIdentification m_value;
};

}  // namespace d_01a6

namespace d_01a7 {

// "SoftwareVendor": one byte and one 16-bit number. A missing key throws out of Read.
class DataIdentifier_SoftwareVendor_impl : public skeleton::DataIdentifier_SoftwareVendorSkeleton {
  public:
    explicit DataIdentifier_SoftwareVendor_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_SoftwareVendor_impl() override;
    DataIdentifier_SoftwareVendor_impl(const DataIdentifier_SoftwareVendor_impl&) = delete;
    DataIdentifier_SoftwareVendor_impl& operator=(const DataIdentifier_SoftwareVendor_impl&) =
        delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_SoftwareVendor::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::StoredIdentification m_value;
};

}  // namespace d_01a7

namespace d_f197 {

// "ZUSystemNameOrEngineType": 13 bytes. A missing key throws out of Read.
class DataIdentifier_ZUSystemNameOrEngineType_impl
    : public skeleton::DataIdentifier_ZUSystemNameOrEngineTypeSkeleton {
  public:
    explicit DataIdentifier_ZUSystemNameOrEngineType_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_ZUSystemNameOrEngineType_impl() override;
    DataIdentifier_ZUSystemNameOrEngineType_impl(
        const DataIdentifier_ZUSystemNameOrEngineType_impl&) = delete;
    DataIdentifier_ZUSystemNameOrEngineType_impl& operator=(
        const DataIdentifier_ZUSystemNameOrEngineType_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_ZUSystemNameOrEngineType::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::StoredIdentification m_value;
};

}  // namespace d_f197

namespace d_f1aa {

// "ZUWorkshopSystemName": 5 bytes. A missing key throws out of Read.
class DataIdentifier_ZUWorkshopSystemName_impl
    : public skeleton::DataIdentifier_ZUWorkshopSystemNameSkeleton {
  public:
    explicit DataIdentifier_ZUWorkshopSystemName_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_ZUWorkshopSystemName_impl() override;
    DataIdentifier_ZUWorkshopSystemName_impl(const DataIdentifier_ZUWorkshopSystemName_impl&) =
        delete;
    DataIdentifier_ZUWorkshopSystemName_impl& operator=(
        const DataIdentifier_ZUWorkshopSystemName_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_ZUWorkshopSystemName::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::StoredIdentification m_value;
};

}  // namespace d_f1aa

namespace d_f1b4 {

// "TechnicalSpecificationsVersion": 26 bytes. A missing key is refused with 0x31.
class DataIdentifier_TechnicalSpecificationsVersion_impl
    : public skeleton::DataIdentifier_TechnicalSpecificationsVersionSkeleton {
  public:
    explicit DataIdentifier_TechnicalSpecificationsVersion_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_TechnicalSpecificationsVersion_impl() override;
    DataIdentifier_TechnicalSpecificationsVersion_impl(
        const DataIdentifier_TechnicalSpecificationsVersion_impl&) = delete;
    DataIdentifier_TechnicalSpecificationsVersion_impl& operator=(
        const DataIdentifier_TechnicalSpecificationsVersion_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_TechnicalSpecificationsVersion::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::StoredIdentification m_value;
};

}  // namespace d_f1b4

namespace d_f1b6 {

// "SystemIdentification": two 16-bit numbers, taken from the store only when it holds exactly
// 4 bytes; the Read always answers positively.
class DataIdentifier_SystemIdentification_impl
    : public skeleton::DataIdentifier_SystemIdentificationSkeleton {
  public:
    explicit DataIdentifier_SystemIdentification_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_SystemIdentification_impl() override;
    DataIdentifier_SystemIdentification_impl(const DataIdentifier_SystemIdentification_impl&) =
        delete;
    DataIdentifier_SystemIdentification_impl& operator=(
        const DataIdentifier_SystemIdentification_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_SystemIdentification::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    // Each Read uses a vector of its own, so concurrent Reads share nothing but the reader.
    const tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;
};

}  // namespace d_f1b6

}  // namespace zul::services::diag
