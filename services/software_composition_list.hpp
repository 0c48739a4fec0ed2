// The software compositions of the ECU as the key-value store lists them under "SWCO_List": one
// entry per executable, keyed by the executable's name, whose keyed items are its fields
// ("SWCO_number", "ZUSystemNameOrEngineType", "VendorID", "ZUSparePartNumber").
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ara/per/kvs_type.h"
#include "config/software_identification.hpp"

namespace tavri::diag::softwarecompositionlist {

class SoftwareCompositionList {
  public:
    using Partition = tavri::tools::SoftwareIdentification::ePartitionName;
    using Items = std::vector<ara::per::KvsType>;

    // The key of the item that stands for an executable missing from the list.
    static const std::string ITEM_NOT_FOUND;
    // The bytes of one executable's number in the number record.
    static constexpr std::size_t kSlotSize = 8;
    // The number record holds this many slots, whatever the partition.
    static constexpr std::size_t kSlots = 15;

    // Takes the names of the executables whose numbers the partition reports, in slot order;
    // false, and no names, for a partition other than ADAPTIVE, HOUSEKEEPING and JAVA.
    bool SetSWCOSearchNames(Partition partition);
    const std::vector<std::string>& SearchNames() const noexcept { return m_searchNames; }

    // One item vector per search name: the items of the first entry of that name, or a single
    // item keyed ITEM_NOT_FOUND (with an info line naming the executable). False when the
    // partition has no names or none of them is in the list.
    bool GetSWCOData(const Items& list, std::list<Items>& data, Partition partition);

    // The number record: one 8-byte slot per search name (zero when the executable or its
    // number is missing), then zero slots up to 15 slots. False, the record empty, when
    // GetSWCOData finds nothing.
    bool GetSWCONumbers(const Items& list, Partition partition, std::vector<std::uint8_t>& record);

    // Every entry's items and name, in stored order. The items output is cleared first, the
    // names are appended. False for a list without entries.
    static bool GetExecutablesPersistency(const Items& list, std::vector<Items>& items,
                                          std::vector<std::string>& names);

  private:
    std::vector<std::string> m_searchNames;
};

// The items of an array value, in stored order; none for a value that is not an array.
std::vector<ara::per::KvsType> ArrayItems(ara::per::KvsType value);

// The bytes of a stored number: a binary value gives its bytes, an array the low 8 bits of each
// item; any other kind of value gives none.
std::vector<std::uint8_t> StoredBytes(const ara::per::KvsType& value);

// The value's bytes in a field of the given size: fewer are preceded by zero bytes, of more
// only the first ones are kept.
std::vector<std::uint8_t> RightAligned(const std::vector<std::uint8_t>& bytes, std::size_t size);

}  // namespace tavri::diag::softwarecompositionlist
