#include "services/software_composition_list.hpp"

#include <algorithm>

#include "ara/log/logging.h"

namespace tavri::diag::softwarecompositionlist {

namespace {

using tavri::tools::SoftwareIdentification;

constexpr const char* kNumberKey = "SWCO_number";

// The executables of the other software clusters whose numbers each partition reports, in slot
// order: component, "__OKAN1_", cluster, "_Exe".
const std::vector<std::string> kAdaptiveNames = {
    "ComGateway__OKAN1_Connectivity_Exe", "UpdateMaster__OKAN1_Platform_Exe",
    "StateControl__OKAN1_Platform_Exe",   "VehicleSignals__OKAN1_Vehicle_Exe",
    "Firewall__OKAN1_Security_Exe",       "TimeMaster__OKAN1_Platform_Exe",
    "Sarvik__OKAN1_Diagnosis_Exe",
};
const std::vector<std::string> kHousekeepingNames = {
    "Watchdog__OKAN1_Housekeeping_Exe",
    "LogCollector__OKAN1_Housekeeping_Exe",
    "Sarvik__OKAN1_Housekeeping_Exe",
};
const std::vector<std::string> kJavaNames = {
    "JavaRuntime__OKAN1_Java_Exe",
    "AppManager__OKAN1_Java_Exe",
    "Sarvik__OKAN1_Java_Exe",
};

}  // namespace

const std::string SoftwareCompositionList::ITEM_NOT_FOUND = "Item_not_found";

std::vector<ara::per::KvsType> ArrayItems(ara::per::KvsType value) {
    std::vector<ara::per::KvsType> items;
    value.ResetArrayItemGetter();
    for (std::size_t index = 0; index < value.GetNumberOfArrayItems(); ++index) {
        items.push_back(value.GetNextArrayItem());
    }
    return items;
}

std::vector<std::uint8_t> StoredBytes(const ara::per::KvsType& value) {
    if (!value.IsArray()) {
        return value.GetType() == ara::per::KvsType::kBinary ? value.GetBinaryArray()
                                                             : std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& item : ArrayItems(value)) {
        bytes.push_back(static_cast<std::uint8_t>(item.GetUInt64()));
    }
    return bytes;
}

std::vector<std::uint8_t> RightAligned(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    if (bytes.size() >= size) {
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
    }
    std::vector<std::uint8_t> field(size - bytes.size(), 0);
    field.insert(field.end(), bytes.begin(), bytes.end());
    return field;
}

bool SoftwareCompositionList::SetSWCOSearchNames(Partition partition) {
    switch (partition) {
        case SoftwareIdentification::ADAPTIVE:
            m_searchNames = kAdaptiveNames;
            return true;
        case SoftwareIdentification::HOUSEKEEPING:
            m_searchNames = kHousekeepingNames;
            return true;
        case SoftwareIdentification::JAVA:
            m_searchNames = kJavaNames;
            return true;
        default:
            m_searchNames.clear();
            return false;
    }
}

bool SoftwareCompositionList::GetSWCOData(const Items& list, std::list<Items>& data,
                                          Partition partition) {
    const bool named = SetSWCOSearchNames(partition);
    data.clear();
    if (!named) {
        return false;
    }
    bool anyFound = false;
    for (const auto& name : m_searchNames) {
        const auto entry = std::find_if(list.begin(), list.end(), [&name](const auto& candidate) {
            return candidate.GetKey() == name;
        });
        if (entry != list.end()) {
            data.push_back(ArrayItems(*entry));
            anyFound = true;
        } else {
            ara::per::KvsType placeholder;
            placeholder.SetKey(ITEM_NOT_FOUND);
            data.push_back(Items{placeholder});
            ara::log::LogInfo()
                << "DataIdentifier_SoftwareCompositionListNr_impl: Could not find \"" << name
                << "\" in persistency.";
        }
    }
    return anyFound;
}

bool SoftwareCompositionList::GetSWCONumbers(const Items& list, Partition partition,
                                             std::vector<std::uint8_t>& record) {
    record.clear();
    std::list<Items> data;
    if (!GetSWCOData(list, data, partition)) {
        return false;
    }
    for (const auto& items : data) {
        const auto decisive = std::find_if(items.begin(), items.end(), [](const auto& item) {
            return item.GetKey() == kNumberKey || item.GetKey() == ITEM_NOT_FOUND;
        });
        // A longer stored number keeps its first bytes: a slot never reaches into the next one.
        const auto slot = decisive != items.end() && decisive->GetKey() == kNumberKey
                              ? RightAligned(StoredBytes(*decisive), kSlotSize)
                              : std::vector<std::uint8_t>(kSlotSize, 0);
        record.insert(record.end(), slot.begin(), slot.end());
    }
    record.resize(kSlots * kSlotSize, 0);
    return true;
}

bool SoftwareCompositionList::GetExecutablesPersistency(const Items& list,
                                                        std::vector<Items>& items,
                                                        std::vector<std::string>& names) {
    items.clear();
    if (list.empty()) {
        return false;
    }
    for (const auto& entry : list) {
        items.push_back(ArrayItems(entry));
        names.push_back(entry.GetKey());
    }
    return true;
}

}  // namespace tavri::diag::softwarecompositionlist
