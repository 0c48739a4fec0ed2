/*
 * Reads the partition name through the given reader and keeps the mapped result in a process-wide
 * atomic. Only the first successful read touches the store; later calls return the stored value.
 * PrintSoftwareDetails goes through that cache for the partition, but it reads the version key
 * from the store on every call. The test reset puts the cache back to NOT_READ.
 */
#include "config/software_identification.hpp"

#include <atomic>
#include <string>

#include "ara/log/logging.h"

namespace tavri::tools {

namespace {

// Either NOT_READ or the final partition: written once, read from any thread.
std::atomic<SoftwareIdentification::ePartitionName> g_partition{SoftwareIdentification::NOT_READ};

constexpr const char* kPartitionKey = "PARTITION_NAME";
constexpr const char* kVersionKey = "PARTITION_VERSION_NUMBER";

}  // namespace

SoftwareIdentification::ePartitionName SoftwareIdentification::GetPartitionName(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader) {
    // A failed read returns NOT_READ without storing it, so the next call asks the store again. A
    // name that was read but matches none of the three is stored as UNKNOWN for good.
    const ePartitionName cached = g_partition.load();
    if (cached != NOT_READ) {
        return cached;
    }
    std::string name;
    if (!reader.GetStringKeyValue(kPartitionKey, name)) {
        return NOT_READ;
    }
    ePartitionName partition = UNKNOWN;
    if (name == "AO") {
        partition = ADAPTIVE;
    } else if (name == "HK") {
        partition = HOUSEKEEPING;
    } else if (name == "JO") {
        partition = JAVA;
    }
    g_partition.store(partition);
    return partition;
}

void PrintSoftwareDetails(tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader) {
    // NOT_READ, returned when the key could not be read, falls to the default and also prints
    // UNKNOWN.
    switch (SoftwareIdentification::GetPartitionName(reader)) {
        case SoftwareIdentification::ADAPTIVE:
            ara::log::LogInfo() << "Partition: ADAPTIVE";
            break;
        case SoftwareIdentification::HOUSEKEEPING:
            ara::log::LogInfo() << "Partition: HOUSEKEEPING";
            break;
        case SoftwareIdentification::JAVA:
            ara::log::LogInfo() << "Partition: JAVA";
            break;
        default:
            ara::log::LogInfo() << "Partition: UNKNOWN";
            break;
    }
    std::string version;
    if (reader.GetStringKeyValue(kVersionKey, version)) {
        ara::log::LogInfo() << "Version number: " << version.c_str();
    } else {
        ara::log::LogError() << "Could not find DIAGNOSIS_VERSION_NUMBER in KVS file";
    }
}

}  // namespace tavri::tools

namespace tavri::tools::testing {

void ResetPartitionCache() {
    g_partition.store(SoftwareIdentification::NOT_READ);
}

}  // namespace tavri::tools::testing
