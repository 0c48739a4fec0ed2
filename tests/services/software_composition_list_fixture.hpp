// The tests of the stored software-composition list and data identifier 0x0441: lists of the
// partitions' executables as the store holds them, and the service offered over a private store
// with the answer it gives for the adaptive partition.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "config/software_identification_testing.hpp"
#include "px/com/runtime/component_singleton.h"
#include "service_test_support.hpp"
#include "services/software_composition_list.hpp"
#include "services/software_composition_list_nr.hpp"

namespace tdia::test::software_composition_list {

using ara::per::KvsType;
using tavri::diag::softwarecompositionlist::SoftwareCompositionList;
using tavri::tools::SoftwareIdentification;
using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<KvsType>;

inline KvsType Keyed(const std::string& key, KvsType value) {
    value.SetKey(key);
    return value;
}

// One entry of the list: the executable's name and its keyed fields.
inline KvsType Entry(const std::string& name, Items fields) {
    return Keyed(name, KvsType::Array(std::move(fields)));
}

inline KvsType Number(const Bytes& bytes) {
    return Keyed("SWCO_number", KvsType::Binary(bytes));
}

// An entry with a number and the other fields 0x01AF reads, which 0x0441 passes over.
inline KvsType Executable(const std::string& name, const Bytes& number) {
    return Entry(name, {Keyed("ZUSystemNameOrEngineType", KvsType{"NAME"}), Number(number),
                        Keyed("VendorID", KvsType::Binary({0x00, 0x17})),
                        Keyed("ZUSparePartNumber", KvsType{"8712345-01"})});
}

inline std::vector<std::string> NamesOf(SoftwareIdentification::ePartitionName partition) {
    SoftwareCompositionList list;
    list.SetSWCOSearchNames(partition);
    return list.SearchNames();
}

// The partition's executables, each with the 8-byte number first + 0x10 * slot, ....
inline Items FullList(SoftwareIdentification::ePartitionName partition, std::uint8_t first = 0x01) {
    Items list;
    std::uint8_t start = first;
    for (const auto& name : NamesOf(partition)) {
        list.push_back(Executable(name, Counting(start, 8)));
        start = static_cast<std::uint8_t>(start + 0x10);
    }
    return list;
}

class SoftwareCompositionListNrTest : public ::testing::Test {
  protected:
    SoftwareCompositionListNrTest() {
        tavri::tools::testing::ResetPartitionCache();
        m_service.OfferService();
    }
    ~SoftwareCompositionListNrTest() override { tavri::tools::testing::ResetPartitionCache(); }

    void UsePartition(const char* name) {
        m_store.SetValue("PARTITION_NAME", KvsType{name});
        tavri::tools::testing::ResetPartitionCache();
    }
    void StoreList(const Items& list) { m_store.SetValue("SWCO_List", KvsType::Array(list)); }

    tdia::test::StoreDirectory m_directory;
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    ara::per::KeyValueStorage m_store{"Sarvik_Kvs"};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr_impl m_service{m_reader};
};

// The adaptive answer: seven numbers in the three arrays and four vectors, then eight zero slots.
inline Bytes AdaptiveAnswer(std::uint8_t first) {
    Bytes payload;
    for (int slot = 0; slot < 7; ++slot) {
        payload =
            Join(payload, WithLength(Counting(static_cast<std::uint8_t>(first + 0x10 * slot), 8)));
    }
    return Join(payload, WithLength(Bytes(64, 0)));
}

}  // namespace tdia::test::software_composition_list
