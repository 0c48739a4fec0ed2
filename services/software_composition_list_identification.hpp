// Data identifier 0x01AF: for every software composition of "SWCO_List" that the package manager
// lists among the executables of an installed cluster, its number, system name, vendor, spare-part
// number and the package manager's version of it, behind the list version "SWCO_Version" and the
// number of entries sent. How many entries fit depends on the partition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/per/kvs_type.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "services/package_manager_calls.hpp"
#include "zul/services/diag/d_01af/DataIdentifier_SoftwareCompositionListIdentification.h"

namespace zul::services::diag::d_01af {

class DataIdentifier_SoftwareCompositionListIdentification_impl
    : public skeleton::DataIdentifier_SoftwareCompositionListIdentificationSkeleton {
  public:
    using SwInfoList = tavri::diag::packagemanagement::SwInfoList;
    using Items = std::vector<ara::per::KvsType>;

    // The record: the list version, the 16-bit entry count, then the entries.
    static constexpr std::size_t kHeaderSize = 3;
    static constexpr std::size_t kEntrySize = 46;

    // The reader and the waits must outlive this service; every wait for the package manager
    // lasts at most bound.
    DataIdentifier_SoftwareCompositionListIdentification_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader,
        tavri::tools::PeerWaits& waits,
        std::chrono::steady_clock::duration bound = tavri::tools::PeerWaits::kDefaultBound);
    ~DataIdentifier_SoftwareCompositionListIdentification_impl() override;
    DataIdentifier_SoftwareCompositionListIdentification_impl(
        const DataIdentifier_SoftwareCompositionListIdentification_impl&) = delete;
    DataIdentifier_SoftwareCompositionListIdentification_impl& operator=(
        const DataIdentifier_SoftwareCompositionListIdentification_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // Refused with 0x31 without "SWCO_Version" or without a package manager; a call to the
    // package manager that fails, or a Read whose calls are not all answered within the bound,
    // leaves as an exception. One Read asks the package manager at a time; one that comes
    // meanwhile answers from its result.
    qm::com::Future<DataIdentifier_SoftwareCompositionListIdentification::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

    // Byte 0 of "SWCO_Version"; false when the key cannot be read. A stored value without bytes
    // leaves version as it is, with a warning.
    bool GetSWCOVersion(std::uint8_t& version);
    // Searches for the package manager unless a proxy is kept; false when none is offered.
    bool GetUCMService();
    // The executables of every installed cluster, cluster after cluster, all asked for within
    // one bound; false without a package manager.
    bool GetUCMSWCOList(SwInfoList& executables);
    // The stored entries that the package manager lists, in stored order, each beside the
    // executable it matched (its name without a byte-order mark); false when "SWCO_List" cannot
    // be read or has no entry.
    bool PersistencyCompare(const SwInfoList& executables, SwInfoList& matched,
                            std::list<Items>& entries);
    // The record of the matched entries whose version can be formatted.
    void PrepareData(const SwInfoList& executables, std::vector<std::uint8_t>& record,
                     std::uint8_t version);
    // Removes a leading UTF-8 byte-order mark and, after one, a closing zero byte; any other
    // text, also an empty one or one shorter than the mark, stays as it is.
    static void stripBomBytes(std::string& text);

  private:
    // The kept proxy, made on the first instance offered when there is none yet; null when no
    // package manager is offered.
    std::shared_ptr<tavri::diag::packagemanagement::PackageManagementProxy> FoundProxy();
    // Forgets the proxy when it is still the one kept, so that the next Read searches again.
    void DropProxy(
        const std::shared_ptr<tavri::diag::packagemanagement::PackageManagementProxy>& gone);

    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;
    const tavri::diag::packagemanagement::PackageManagerCalls m_calls;
    // Guards the kept proxy: overlapping first Reads make one proxy, not two. Each Read builds
    // its record in a vector of its own.
    std::mutex m_proxyMutex;
    std::shared_ptr<tavri::diag::packagemanagement::PackageManagementProxy> m_proxy;
    // Empty: no package manager is offered.
    tavri::diag::packagemanagement::SharedQuestion<std::optional<SwInfoList>> m_question;
};

}  // namespace zul::services::diag::d_01af
