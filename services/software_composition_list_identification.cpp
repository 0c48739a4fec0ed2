#include "services/software_composition_list_identification.hpp"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "ara/log/logging.h"
#include "config/software_identification.hpp"
#include "interfaces/provided/provided_service.hpp"
#include "px/com/exceptions.h"
#include "services/software_composition_list.hpp"

namespace zul::services::diag::d_01af {

namespace {

using Interface = DataIdentifier_SoftwareCompositionListIdentification;
using Impl = DataIdentifier_SoftwareCompositionListIdentification_impl;
using tavri::diag::LineOutput;
using tavri::diag::packagemanagement::PackageManagementProxy;
using tavri::diag::softwarecompositionlist::RightAligned;
using tavri::diag::softwarecompositionlist::SoftwareCompositionList;
using tavri::diag::softwarecompositionlist::StoredBytes;
using tavri::tools::SoftwareIdentification;

const tavri::diag::ServiceLines kLines{Interface::service_id, LineOutput::kLog, LineOutput::kLog};
constexpr const char* kVersionKey = "SWCO_Version";
constexpr const char* kListKey = "SWCO_List";
// The list version sent when "SWCO_Version" holds no byte.
constexpr std::uint8_t kNoVersion = 0xFF;

constexpr std::size_t kNumberSize = 8;
constexpr std::size_t kSystemNameSize = 13;
constexpr std::size_t kVendorSize = 2;
constexpr std::size_t kSparePartSize = 11;
constexpr std::size_t kVersionPartSize = 4;
constexpr std::size_t kVersionSize = 3 * kVersionPartSize;
static_assert(kNumberSize + kSystemNameSize + kVendorSize + kSparePartSize + kVersionSize ==
              Impl::kEntrySize);

const std::string kMark{"\xEF\xBB\xBF"};

// The longest record a partition answers: 15 entries in the adaptive partition, 5 in the others
// it knows, none elsewhere.
std::size_t LimitOf(SoftwareIdentification::ePartitionName partition) {
    switch (partition) {
        case SoftwareIdentification::ADAPTIVE:
            return 693;
        case SoftwareIdentification::HOUSEKEEPING:
        case SoftwareIdentification::JAVA:
            return 233;
        default:
            return 0;
    }
}

// The entry's fields as stored; a field whose key is missing stays empty, and of several items
// with one key the last counts.
struct StoredFields {
    std::vector<std::uint8_t> number;
    std::string systemName;
    std::vector<std::uint8_t> vendor;
    std::string sparePart;
};

StoredFields FieldsOf(const Impl::Items& items) {
    StoredFields fields;
    for (const auto& item : items) {
        const auto& key = item.GetKey();
        if (key == "SWCO_number") {
            fields.number = StoredBytes(item);
        } else if (key == "ZUSystemNameOrEngineType") {
            fields.systemName = item.GetString();
        } else if (key == "VendorID") {
            fields.vendor = StoredBytes(item);
        } else if (key == "ZUSparePartNumber") {
            fields.sparePart = item.GetString();
        }
    }
    return fields;
}

// The text in a field of the given size: filled with spaces behind, or cut.
void AppendText(std::vector<std::uint8_t>& record, const std::string& text, std::size_t size) {
    const std::size_t taken = std::min(text.size(), size);
    record.insert(record.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(taken));
    record.insert(record.end(), size - taken, ' ');
}

void AppendBytes(std::vector<std::uint8_t>& record, const std::vector<std::uint8_t>& bytes,
                 std::size_t size) {
    const auto field = RightAligned(bytes, size);
    record.insert(record.end(), field.begin(), field.end());
}

void FormatError(const std::string& name, const char* what, const std::string& version,
                 const char* expectation) {
    ara::log::LogError() << kLines.Text("Could not format version information for") << name << what
                         << version << expectation;
}

// The version as three parts of four characters, each filled with '0' in front; empty, after
// an error line, when the version has not three parts or does not fit.
std::string FormattedVersion(const std::string& name, const std::string& version) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, version, boost::algorithm::is_any_of("."));
    if (parts.size() != 3) {
        FormatError(name, ", wrong format:", version, "expected x.y.z");
        return {};
    }
    std::string formatted;
    for (const auto& part : parts) {
        if (part.size() < kVersionPartSize) {
            formatted.append(kVersionPartSize - part.size(), '0');
        }
        formatted += part;
    }
    if (formatted.size() != kVersionSize) {
        FormatError(name, ", version:", version, "does not fit into 12 Bytes destination field");
        return {};
    }
    return formatted;
}

// What goes out: the list version, the number of entries sent and as many entries as the
// partition's record holds. The count always describes the entries that follow it.
Interface::Read::Output Sent(const std::vector<std::uint8_t>& record, std::size_t limit) {
    const std::size_t built = (record.size() - Impl::kHeaderSize) / Impl::kEntrySize;
    const std::size_t fit =
        limit >= Impl::kHeaderSize ? (limit - Impl::kHeaderSize) / Impl::kEntrySize : 0;
    const std::size_t sent = std::min(built, fit);
    if (sent < built) {
        ara::log::LogWarn() << kLines.Text("Entries left out, the partition's record holds")
                            << static_cast<std::uint32_t>(sent) << "of"
                            << static_cast<std::uint32_t>(built);
    }
    Interface::Read::Output output;
    output.dataElement1 = {record[0]};
    output.dataElement2 = {static_cast<std::uint8_t>(sent >> 8U),
                           static_cast<std::uint8_t>(sent & 0xFFU)};
    const auto first = record.begin() + static_cast<std::ptrdiff_t>(Impl::kHeaderSize);
    output.dataElement3.assign(first, first + static_cast<std::ptrdiff_t>(sent * Impl::kEntrySize));
    return output;
}

}  // namespace

Impl::DataIdentifier_SoftwareCompositionListIdentification_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader,
    tavri::tools::PeerWaits& waits, std::chrono::steady_clock::duration bound)
    : DataIdentifier_SoftwareCompositionListIdentificationSkeleton{tavri::diag::DefaultInstance<
                                                                       Interface>(),
                                                                   tavri::diag::kParallelCalls},
      m_reader{reader},
      m_calls{waits, bound, kLines.Name()} {
    kLines.Constructed();
}

Impl::~DataIdentifier_SoftwareCompositionListIdentification_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> Impl::Cancel(const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> Impl::Read(const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Read::Output> promise;
    kLines.Reading();
    const auto refuse = [&promise](const char* text) {
        return tavri::diag::RefuseOutOfRange<Interface>(kLines, text, promise);
    };

    std::uint8_t version = kNoVersion;
    const bool versionFound = GetSWCOVersion(version);
    const std::size_t limit = LimitOf(SoftwareIdentification::GetPartitionName(m_reader));
    if (!versionFound) {
        return refuse("Could not find SWCO_Version in KVS file");
    }
    // A Read that comes while another asks the package manager answers with what that one got.
    return m_question
        .Get([this]() -> std::optional<SwInfoList> {
            SwInfoList executables;
            if (!GetUCMSWCOList(executables)) {
                return std::nullopt;
            }
            return executables;
        })
        .then([this, version, limit](qm::com::Future<std::optional<SwInfoList>> answered) {
            const auto executables = answered.get();
            if (!executables) {
                qm::com::Promise<Interface::Read::Output> refused;
                return tavri::diag::RefuseOutOfRange<Interface>(
                           kLines, "Could not find UCM service", refused)
                    .get();
            }
            std::vector<std::uint8_t> record;
            PrepareData(*executables, record, version);
            return Sent(record, limit);
        });
}

bool Impl::GetSWCOVersion(std::uint8_t& version) {
    std::vector<std::uint8_t> value;
    if (!m_reader.GetDidKeyValue(kVersionKey, value)) {
        return false;
    }
    if (value.empty()) {
        ara::log::LogWarn() << kLines.Text("SWCO_Version in KVS file holds no byte");
        return true;
    }
    version = value.front();
    return true;
}

bool Impl::GetUCMService() {
    return FoundProxy() != nullptr;
}

std::shared_ptr<PackageManagementProxy> Impl::FoundProxy() {
    std::lock_guard<std::mutex> lock{m_proxyMutex};
    if (m_proxy) {
        return m_proxy;
    }
    // The search answers at once from what is offered now; held under the lock, it lets
    // overlapping Reads make one proxy between them.
    const auto handles = PackageManagementProxy::FindService(qm::com::runtime::Instance_id{"*"});
    if (handles.empty()) {
        return nullptr;
    }
    m_proxy = std::make_shared<PackageManagementProxy>(handles.front());
    ara::log::LogInfo() << "PackageManagement_Proxy: Subscribing to PackageManagement instance!";
    return m_proxy;
}

void Impl::DropProxy(const std::shared_ptr<PackageManagementProxy>& gone) {
    std::lock_guard<std::mutex> lock{m_proxyMutex};
    if (m_proxy == gone) {
        m_proxy.reset();
    }
}

bool Impl::GetUCMSWCOList(SwInfoList& executables) {
    // The Read keeps its own copy: another Read may drop the kept one meanwhile.
    const auto proxy = FoundProxy();
    if (!proxy) {
        return false;
    }
    // One bound for the whole Read, however many clusters there are.
    const auto deadline = m_calls.ReadDeadline();
    try {
        for (const auto& cluster : m_calls.Versions(*proxy, deadline)) {
            const auto clusterExecutables = m_calls.Executables(*proxy, cluster.name, deadline);
            ara::log::LogInfo() << kLines.Text("Executable versions for cluster:") << cluster.name;
            for (const auto& executable : clusterExecutables) {
                ara::log::LogInfo() << kLines.Text("- Name:") << executable.name
                                    << "Version:" << executable.version;
            }
            executables.insert(executables.end(), clusterExecutables.begin(),
                               clusterExecutables.end());
        }
    } catch (const px::com::Service_not_available_exception&) {
        // The package manager has gone, perhaps to come back under a new offer: the next Read
        // searches for it again instead of failing on this proxy for good.
        DropProxy(proxy);
        throw;
    } catch (const tavri::diag::packagemanagement::NoAnswer&) {
        // A call left unanswered stays pending on its proxy: letting the proxy go releases it,
        // so that a package manager that stays silent cannot pile up calls Read after Read.
        DropProxy(proxy);
        throw;
    }
    return true;
}

void Impl::stripBomBytes(std::string& text) {
    if (text.compare(0, kMark.size(), kMark) != 0) {
        return;
    }
    text.erase(0, kMark.size());
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
}

bool Impl::PersistencyCompare(const SwInfoList& executables, SwInfoList& matched,
                              std::list<Items>& entries) {
    matched.clear();
    entries.clear();
    Items list;
    if (!m_reader.GetDidKeyValue(kListKey, list)) {
        ara::log::LogError() << kLines.Text("Could not find SWCO_List in KVS file");
        return false;
    }
    std::vector<Items> items;
    std::vector<std::string> names;
    if (!SoftwareCompositionList::GetExecutablesPersistency(list, items, names)) {
        ara::log::LogError() << kLines.Text("Could not find executables in SWCO_List in KVS file");
        return false;
    }
    SwInfoList stripped = executables;
    for (auto& executable : stripped) {
        stripBomBytes(executable.name);
    }
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto found =
            std::find_if(stripped.begin(), stripped.end(),
                         [&name = names[index]](const auto& one) { return one.name == name; });
        if (found == stripped.end()) {
            ara::log::LogWarn() << kLines.Text("No version info for") << names[index];
            continue;
        }
        matched.push_back(*found);
        entries.push_back(items[index]);
    }
    return true;
}

void Impl::PrepareData(const SwInfoList& executables, std::vector<std::uint8_t>& record,
                       std::uint8_t version) {
    SwInfoList matched;
    std::list<Items> entries;
    const bool compared = PersistencyCompare(executables, matched, entries);
    record.assign({version, 0x00, 0x00});
    if (!compared) {
        return;
    }
    std::uint16_t count = 0;
    auto entry = entries.begin();
    for (const auto& executable : matched) {
        const StoredFields fields = FieldsOf(*entry++);
        std::string versionText = executable.version;
        stripBomBytes(versionText);
        const std::string formatted = FormattedVersion(executable.name, versionText);
        if (formatted.empty()) {
            continue;
        }
        AppendBytes(record, fields.number, kNumberSize);
        AppendText(record, fields.systemName, kSystemNameSize);
        AppendBytes(record, fields.vendor, kVendorSize);
        AppendText(record, fields.sparePart, kSparePartSize);
        record.insert(record.end(), formatted.begin(), formatted.end());
        ++count;
        record[1] = static_cast<std::uint8_t>(count >> 8U);
        record[2] = static_cast<std::uint8_t>(count & 0xFFU);
    }
}

}  // namespace zul::services::diag::d_01af
