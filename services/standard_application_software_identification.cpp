/*
 * Answers data identifier 0xF1AF from one of two sources. The first is the value read from the
 * key-value store at construction, used when its length is a whole number of 7-byte records.
 * Otherwise the answer is a table built from the package manager. The table path goes through
 * m_question, so overlapping Reads share one ask: a fresh proxy is found, the three cluster
 * entries are updated under m_entriesMutex, and a copy of them fills six module records. Versions
 * that cannot be found or parsed keep their last value, so one answer can mix fresh and earlier
 * versions.
 */
#include "services/standard_application_software_identification.hpp"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "ara/log/logging.h"
#include "interfaces/provided/provided_service.hpp"
#include "services/sibling_clusters.hpp"

namespace zul::services::diag::d_f1af {

namespace {

using Interface = DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
using Impl = DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl;
using tavri::diag::LineOutput;
using tavri::diag::deployment::kSiblingClusters;
using tavri::diag::packagemanagement::PackageManagementProxy;

const std::string kImplName =
    "DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl";
// Most lines of this service name the interface, not its implementation.
const std::string kName = "DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification";
// Its Read and Cancel lines are its own ("...::Read()"), written here.
const tavri::diag::ServiceLines kLines = tavri::diag::ServiceLines::Named(
    kImplName, LineOutput::kLog, LineOutput::kNone, LineOutput::kNone);

// The platform's own software cluster and the container that carries its version.
const std::string kPlatformContainer = "tolvane-container";
const std::string kPlatformCluster = "Tolvane";

constexpr std::size_t kModuleRecordSize = 7;
constexpr Impl::Version kNoVersion{0x00, 0x00, 0x00};

void Info(const std::string& text) {
    ara::log::LogInfo() << text;
}

// True for one or two ASCII decimal digits only, which keeps the base-16 parse in UpdateVersion
// within 0x00 to 0x99.
bool IsBcdPart(const std::string& part) {
    return !part.empty() && part.size() <= 2 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::string Impl::kKey = "AUTOSARStandardApplicationSoftwareIdentification";

// The answer lists the modules in this order. The first two take the versions of the sibling
// clusters' containers, and the last four all take the platform container's version. A module
// whose container is not among m_entries is left out of the table.
const std::array<Impl::SoftwareModule, 6> Impl::softwareModules{{
    {kSiblingClusters[0].module, 0x0001, kSiblingClusters[0].container},
    {kSiblingClusters[1].module, 0x0001, kSiblingClusters[1].container},
    {0x0032, 0x0001, kPlatformContainer},
    {0x0035, 0x0001, kPlatformContainer},
    {0x0036, 0x0001, kPlatformContainer},
    {0x001D, 0x0001, kPlatformContainer},
}};

// m_storedIdentification is read through m_reader in this list, which works only because m_reader
// is declared, and so initialized, before it.
Impl::DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader,
    tavri::tools::PeerWaits& waits, std::chrono::steady_clock::duration bound)
    : DataIdentifier_AUTOSARStandardApplicationSoftwareIdentificationSkeleton{tavri::diag::
                                                                                  DefaultInstance<
                                                                                      Interface>(),
                                                                              tavri::diag::
                                                                                  kParallelCalls},
      m_reader{reader},
      m_calls{waits, bound, kImplName},
      m_storedIdentification{GetSwInfoFromKVS()},
      m_entries{{{kPlatformContainer, kPlatformCluster, kNoVersion},
                 {kSiblingClusters[0].container, kSiblingClusters[0].cluster, kNoVersion},
                 {kSiblingClusters[1].container, kSiblingClusters[1].cluster, kNoVersion}}} {
    kLines.Constructed();
}

Impl::~DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> Impl::Cancel(const px::dm::types::MetaInfoType&) {
    Info(kImplName + "::Cancel()");
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> Impl::Read(const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Read::Output> promise;
    Info(kImplName + "::Read()");
    Interface::Read::Output output;
    // GetSwInfoFromKVS never returns an empty vector, so this branch takes only a stored value of
    // 7, 14, ... bytes. The one-byte FF fallback, or a stored 15 bytes, goes to the package
    // manager on every Read.
    if (m_storedIdentification.size() % kModuleRecordSize == 0) {
        output.dataElement1 = m_storedIdentification;
        promise.set_value(std::move(output));
        return promise.get_future();
    }
    // A Read that comes while another asks the package manager answers with what that one got.
    return m_question
        .Get([this] {
            std::vector<std::uint8_t> answer;
            GetSwInfoFromPkgMgmt(answer);
            return answer;
        })
        .then([](qm::com::Future<std::vector<std::uint8_t>> answered) {
            Interface::Read::Output table;
            // get() passes on what the shared ask ended with, so a failed package manager call
            // becomes this Read's exception.
            table.dataElement1 = answered.get();
            if (table.dataElement1.empty()) {
                Info(kImplName + ": swInfo is empty.");
            }
            return table;
        });
}

std::vector<std::uint8_t> Impl::GetSwInfoFromKVS() const {
    Info(kImplName + "::GetSwInfoFromKVS()");
    std::vector<std::uint8_t> value{0xFF};
    // A read that succeeds with no bytes is treated like a failed one, so the value kept is never
    // empty.
    if (!m_reader.GetDidKeyValue(kKey, value) || value.empty()) {
        ara::log::LogError() << kImplName + ": Could not get GetDidKeyValue from KVS file";
        return {0xFF};
    }
    return value;
}

std::unique_ptr<PackageManagementProxy> Impl::GetPkgMgmtService() {
    Info(kImplName + "::GetPkgMgmtService()");
    // The instance "*" matches any offered instance. The first handle is taken, and the proxy
    // lives only until GetSwInfoFromPkgMgmt returns.
    const auto handles = PackageManagementProxy::FindService(qm::com::runtime::Instance_id{"*"});
    if (handles.empty()) {
        return nullptr;
    }
    return std::make_unique<PackageManagementProxy>(handles.front());
}

void Impl::GetVersionsNumberFromProxy(PackageManagementProxy& proxy) {
    // One bound for all the calls of the Read.
    const auto deadline = m_calls.ReadDeadline();
    for (std::size_t index = 0; index < m_entries.size(); ++index) {
        // The names never change: only the versions need the lock.
        const auto& entry = m_entries[index];
        const auto executables = m_calls.Executables(proxy, entry.softwareClusterName, deadline);
        const auto container =
            std::find_if(executables.begin(), executables.end(),
                         [&entry](const auto& one) { return one.name == entry.containerName; });
        // A cluster whose container is not listed keeps its earlier version, as with a version in
        // the wrong form below; that is 00 00 00 if none was ever reported, so its modules still
        // get a record.
        if (container == executables.end()) {
            ara::log::LogWarn() << kName + ": Not found component version for "
                                << entry.containerName << " in " << entry.softwareClusterName
                                << " cluster";
            continue;
        }
        Version version{};
        if (!UpdateVersion(container->version, version)) {
            ara::log::LogWarn() << kName + ": Version " << container->version << " for "
                                << container->name << " is in invalid format";
            continue;
        }
        std::lock_guard<std::mutex> lock{m_entriesMutex};
        m_entries[index].version = version;
    }
}

void Impl::GetSwInfoFromPkgMgmt(std::vector<std::uint8_t>& answer) {
    Info(kImplName + "::GetSwInfoFromPkgMgmt()");
    const auto proxy = GetPkgMgmtService();
    if (!proxy) {
        ara::log::LogError() << kName + ": Error connecting to Package Management";
        return;
    }
    GetVersionsNumberFromProxy(*proxy);
    answer.reserve(softwareModules.size() * kModuleRecordSize);
    // One copy, taken under the lock, serves the whole table, so modules sharing a container carry
    // the same version even if the entries change meanwhile.
    const auto entries = Entries();
    for (const auto& module : softwareModules) {
        const auto entry =
            std::find_if(entries.begin(), entries.end(), [&module](const auto& candidate) {
                return candidate.containerName == module.containerName;
            });
        if (entry == entries.end()) {
            ara::log::LogWarn() << kName + ": No software version for " << module.containerName;
            continue;
        }
        // Identifiers go high byte first: module 0x0032 with second identifier 0x0001 and version
        // 12 03 45 gives 00 32 00 01 12 03 45.
        answer.insert(answer.end(), {static_cast<std::uint8_t>(module.firstIdentifier >> 8U),
                                     static_cast<std::uint8_t>(module.firstIdentifier & 0xFFU),
                                     static_cast<std::uint8_t>(module.secondIdentifier >> 8U),
                                     static_cast<std::uint8_t>(module.secondIdentifier & 0xFFU)});
        answer.insert(answer.end(), entry->version.begin(), entry->version.end());
    }
}

bool Impl::UpdateVersion(const std::string& text, Version& version) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, text, boost::algorithm::is_any_of("."));
    // Splitting keeps empty parts: "1.2" fails here with two parts, while "1..2" gives three and
    // fails on the empty one below.
    if (parts.size() != version.size()) {
        ara::log::LogWarn() << kName + ": Version " << text << " is not in format XX.XX.XX";
        return false;
    }
    Version bytes{};
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const auto& part = parts[index];
        if (!IsBcdPart(part)) {
            ara::log::LogWarn() << kName + ": Version number '" << part
                                << "' cannot be coded in one byte BCD number";
            return false;
        }
        // Decimal digits read as a hexadecimal number are their BCD byte: "12" gives 0x12.
        bytes[index] = static_cast<std::uint8_t>(std::stoul(part, nullptr, 16));
    }
    // Written only after all three parts pass, so a failure halfway leaves version as it was.
    version = bytes;
    return true;
}

std::array<Impl::ClusterVersionEntry, 3> Impl::Entries() const {
    std::lock_guard<std::mutex> lock{m_entriesMutex};
    // Returns a copy, so callers read names and versions without holding the lock.
    return m_entries;
}

}  // namespace zul::services::diag::d_f1af
