// Data identifier 0xF1AF: the ECU's standard application software modules, one 7-byte record
// each (two 16-bit identifiers, then a 3-byte BCD version). The answer stored under
// "AUTOSARStandardApplicationSoftwareIdentification" is sent as it is when its length is a
// multiple of 7; otherwise every Read asks the package manager for the versions of the
// containers of three software clusters and answers a fixed table of six modules with them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "services/package_manager_calls.hpp"
#include "zul/services/diag/d_f1af/DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification.h"

namespace zul::services::diag::d_f1af {

class DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl
    : public skeleton::DataIdentifier_AUTOSARStandardApplicationSoftwareIdentificationSkeleton {
  public:
    using Version = std::array<std::uint8_t, 3>;

    // A software cluster, the container that carries its version, and that version as three BCD
    // bytes: 00 00 00 until the package manager has reported one, then the last one reported.
    struct ClusterVersionEntry {
        std::string containerName;
        std::string softwareClusterName;
        Version version;
    };

    // One module of the answer: its two identifiers and the container whose version it carries.
    struct SoftwareModule {
        std::uint16_t firstIdentifier;
        std::uint16_t secondIdentifier;
        std::string containerName;
    };

    static const std::string kKey;
    static const std::array<SoftwareModule, 6> softwareModules;

    // The reader and the waits must outlive this service; every wait for the package manager
    // lasts at most bound. The stored answer is read here, once.
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader,
        tavri::tools::PeerWaits& waits,
        std::chrono::steady_clock::duration bound = tavri::tools::PeerWaits::kDefaultBound);
    ~DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl() override;
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl(
        const DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl&) = delete;
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl& operator=(
        const DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // The stored answer, the table answer, or nothing when no package manager is offered; a
    // call to the package manager that fails, or a Read whose calls are not all answered within
    // the bound, leaves as an exception. One Read asks the package manager at a time; one that
    // comes meanwhile answers from its result.
    qm::com::Future<DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification::Read::Output>
    Read(const px::dm::types::MetaInfoType& metaInfo) override;

    // The stored answer; the single byte FF when the key cannot be read or holds nothing.
    std::vector<std::uint8_t> GetSwInfoFromKVS() const;
    // A proxy on the first package manager offered now; none when none is.
    std::unique_ptr<tavri::diag::packagemanagement::PackageManagementProxy> GetPkgMgmtService();
    // Asks for the executables of each entry's cluster, all within one bound, and takes the
    // version of its container where one is listed in the right form.
    void GetVersionsNumberFromProxy(tavri::diag::packagemanagement::PackageManagementProxy& proxy);
    // The table answer with the entries' versions; left empty without a package manager.
    void GetSwInfoFromPkgMgmt(std::vector<std::uint8_t>& answer);
    // Three parts of one or two decimal digits each become three BCD bytes ("12.3.45" gives
    // 12 03 45); false, with a warning and version untouched, for any other text.
    static bool UpdateVersion(const std::string& text, Version& version);

    // The entries as they stand now.
    std::array<ClusterVersionEntry, 3> Entries() const;

  private:
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;
    const tavri::diag::packagemanagement::PackageManagerCalls m_calls;
    const std::vector<std::uint8_t> m_storedIdentification;
    // Overlapping Reads update the versions; each change and each copy of them is made under
    // this lock, never across a wait for the package manager.
    mutable std::mutex m_entriesMutex;
    std::array<ClusterVersionEntry, 3> m_entries;
    tavri::diag::packagemanagement::SharedQuestion<std::vector<std::uint8_t>> m_question;
};

}  // namespace zul::services::diag::d_f1af
