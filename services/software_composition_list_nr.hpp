// Data identifier 0x0441: the software-composition numbers of the executables that the
// partition reports, one 8-byte slot each, read from "SWCO_List" of the key-value store on
// every Read. Refused with 0x31 without the list, in a partition that reports none, and when
// none of the partition's executables is listed.
#pragma once

#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "zul/services/diag/d_0441/DataIdentifier_SoftwareCompositionListNr.h"

namespace zul::services::diag::d_0441 {

class DataIdentifier_SoftwareCompositionListNr_impl
    : public skeleton::DataIdentifier_SoftwareCompositionListNrSkeleton {
  public:
    // The reader must outlive this service.
    explicit DataIdentifier_SoftwareCompositionListNr_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~DataIdentifier_SoftwareCompositionListNr_impl() override;
    DataIdentifier_SoftwareCompositionListNr_impl(
        const DataIdentifier_SoftwareCompositionListNr_impl&) = delete;
    DataIdentifier_SoftwareCompositionListNr_impl& operator=(
        const DataIdentifier_SoftwareCompositionListNr_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_SoftwareCompositionListNr::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    // Each Read builds its record in a vector of its own, so concurrent Reads share nothing but
    // the reader.
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;
};

}  // namespace zul::services::diag::d_0441
