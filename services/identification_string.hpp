// The vehicle maker's identification string of the ECU, read from a file of its own on every
// Read.
#pragma once

#include <string>

#include "zul/services/diag/d_f17c/DataIdentifier_ZULORIMIdentificationString.h"

namespace zul::services::diag::d_f17c {

class DataIdentifier_ZULORIMIdentificationString_impl
    : public skeleton::DataIdentifier_ZULORIMIdentificationStringSkeleton {
  public:
    // Reads the ECU's identification-string file.
    DataIdentifier_ZULORIMIdentificationString_impl();
    ~DataIdentifier_ZULORIMIdentificationString_impl() override;
    DataIdentifier_ZULORIMIdentificationString_impl(
        const DataIdentifier_ZULORIMIdentificationString_impl&) = delete;
    DataIdentifier_ZULORIMIdentificationString_impl& operator=(
        const DataIdentifier_ZULORIMIdentificationString_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_ZULORIMIdentificationString::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  protected:
    // Reads the file at path instead; only for tests, which derive from this class to reach it.
    // The application cannot point the service anywhere else.
    explicit DataIdentifier_ZULORIMIdentificationString_impl(std::string path);

  private:
    const std::string m_path;
};

}  // namespace zul::services::diag::d_f17c
