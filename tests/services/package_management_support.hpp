// Shared pieces of the tests of the data identifiers that ask the package manager: a store and a
// runtime of their own, the waits their owner stops, a package manager in a peer of its own, and
// the stored software-composition entries with the bytes 0x01AF makes of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/log/capture.h"
#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "config/software_identification_testing.hpp"
#include "peer/package_manager.hpp"
#include "px/com/runtime/component_singleton.h"
#include "service_test_support.hpp"

namespace tdia::test {

using Bytes = std::vector<std::uint8_t>;
using Cluster = tdia::peer::PackageManager::Cluster;
using PmCall = tdia::peer::PackageManager::Call;
using PmAnswers = tdia::peer::PackageManager::Answers;

// Long enough that only an answer or a stop ends a wait in a passing test.
inline constexpr auto kNoBound = std::chrono::hours{1};

inline ara::per::KvsType Keyed(const std::string& key, ara::per::KvsType value) {
    value.SetKey(key);
    return value;
}

// One stored software composition: the executable's name and its keyed fields.
inline ara::per::KvsType StoredEntry(const std::string& name,
                                     std::vector<ara::per::KvsType> fields) {
    return Keyed(name, ara::per::KvsType::Array(std::move(fields)));
}

// A composition with every field: an 8-byte number from first on, a short system name, the vendor
// 00 17 and a spare-part number.
inline ara::per::KvsType FullEntry(const std::string& name, std::uint8_t first) {
    return StoredEntry(
        name, {Keyed("SWCO_number", ara::per::KvsType::Binary(Counting(first, 8))),
               Keyed("ZUSystemNameOrEngineType", ara::per::KvsType{"SYS" + std::to_string(first)}),
               Keyed("VendorID", ara::per::KvsType::Binary({0x00, 0x17})),
               Keyed("ZUSparePartNumber", ara::per::KvsType{"87-" + std::to_string(first)})});
}

// The text's bytes, filled with spaces up to size.
inline Bytes Text(const std::string& text, std::size_t size) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(size, ' ');
    return bytes;
}

// The 46 bytes 0x01AF makes of FullEntry(name, first) with the formatted version.
inline Bytes FullEntryBytes(std::uint8_t first, const std::string& formattedVersion) {
    Bytes bytes = Counting(first, 8);
    bytes = Join(bytes, Text("SYS" + std::to_string(first), 13));
    bytes = Join(bytes, {0x00, 0x17});
    bytes = Join(bytes, Text("87-" + std::to_string(first), 11));
    return Join(bytes, Bytes(formattedVersion.begin(), formattedVersion.end()));
}

// The reply of 0x01AF: the version, the count and the entries, each behind its length.
inline Bytes IdentificationReply(std::uint8_t version, std::uint16_t count, const Bytes& entries) {
    return Join(Join(WithLength({version}), WithLength({static_cast<std::uint8_t>(count >> 8U),
                                                        static_cast<std::uint8_t>(count)})),
                WithLength(entries));
}

// Declared after the services that wait, it stops the waits before those services go, as the
// extension service does, so that no Read still waiting holds up a withdrawal.
struct StopWaitsFirst {
    tavri::tools::PeerWaits& waits;
    ~StopWaitsFirst() { waits.Stop(); }
};

// A store, a runtime, the waits of the services' owner and a package manager in a peer of its
// own, not offered yet.
class PackageManagementFixture {
  public:
    PackageManagementFixture() { tavri::tools::testing::ResetPartitionCache(); }
    ~PackageManagementFixture() { tavri::tools::testing::ResetPartitionCache(); }

    void UsePartition(const char* name) {
        m_store.SetValue("PARTITION_NAME", ara::per::KvsType{name});
        tavri::tools::testing::ResetPartitionCache();
    }
    void StoreList(const std::vector<ara::per::KvsType>& list) {
        m_store.SetValue("SWCO_List", ara::per::KvsType::Array(list));
    }

    StoreDirectory m_directory;
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    ara::per::KeyValueStorage m_store{"Sarvik_Kvs"};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    tdia::peer::PackageManager m_packageManager{false};
    tavri::tools::PeerWaits m_waits;
};

}  // namespace tdia::test
