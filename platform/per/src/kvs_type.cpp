/*
 * Holds one key-value storage value in a variant and reads it back through typed getters that
 * never fail. A getter asked for another type returns false, zero or an empty value, and the
 * integer and float getters also accept the other integer kinds. Binary and array contents sit
 * behind shared pointers to const data, so copies of a KvsType share them, and AddArrayItem builds
 * a new array instead of changing the shared one. GetNextArrayItem walks the array with a cursor
 * kept in the object itself.
 */
#include "ara/per/kvs_type.h"

#include <cmath>

namespace ara::per {

KvsType::KvsType() = default;
// Every constructor that takes a value sets the status to success; the default constructor keeps
// the member defaults.
KvsType::KvsType(Value value) : m_value{std::move(value)}, m_status{kSuccess} {}
KvsType::KvsType(bool value) : KvsType(Value{value}) {}
KvsType::KvsType(std::int64_t value) : KvsType(Value{value}) {}
KvsType::KvsType(std::uint64_t value) : KvsType(Value{value}) {}
KvsType::KvsType(double value) : KvsType(Value{value}) {}
KvsType::KvsType(std::string value) : KvsType(Value{std::move(value)}) {}

KvsType KvsType::Binary(std::vector<std::uint8_t> bytes) {
    return KvsType{Value{std::make_shared<const Bytes>(std::move(bytes))}};
}

KvsType KvsType::Array(std::vector<KvsType> items) {
    return KvsType{Value{std::make_shared<const Items>(std::move(items))}};
}

// The cases follow the order of the alternatives in Value, so reordering Value means changing this
// switch. Index 0 and any unlisted index report kNotSet.
KvsType::Type KvsType::GetType() const noexcept {
    switch (m_value.index()) {
        case 1:
            return kBool;
        case 2:
            return kSInt64;
        case 3:
            return kUInt64;
        case 4:
            return kFloat64;
        case 5:
            return kString;
        case 6:
            return kBinary;
        case 7:
            return kArray;
        default:
            return kNotSet;
    }
}

bool KvsType::GetBool() const noexcept {
    const auto* value = std::get_if<bool>(&m_value);
    return value != nullptr && *value;
}

std::int64_t KvsType::GetSInt64() const noexcept {
    if (const auto* value = std::get_if<std::int64_t>(&m_value)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::uint64_t>(&m_value)) {
        // A uint64 above the int64 range comes back negative, e.g. 2^63 is read as -2^63.
        return static_cast<std::int64_t>(*value);
    }
    return 0;
}

std::uint64_t KvsType::GetUInt64() const noexcept {
    if (const auto* value = std::get_if<std::uint64_t>(&m_value)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::int64_t>(&m_value)) {
        // A negative int64 wraps modulo 2^64, so -1 is read as 18446744073709551615.
        return static_cast<std::uint64_t>(*value);
    }
    return 0;
}

double KvsType::GetFloat64() const noexcept {
    if (const auto* value = std::get_if<double>(&m_value)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::int64_t>(&m_value)) {
        return static_cast<double>(*value);
    }
    if (const auto* value = std::get_if<std::uint64_t>(&m_value)) {
        return static_cast<double>(*value);
    }
    return 0.0;
}

std::string KvsType::GetString() const {
    const auto* value = std::get_if<std::string>(&m_value);
    return value != nullptr ? *value : std::string{};
}

std::vector<std::uint8_t> KvsType::GetBinaryArray() const {
    const auto* value = std::get_if<std::shared_ptr<const Bytes>>(&m_value);
    // Returns its own vector built from the shared bytes, so the caller can change it without
    // touching other KvsType copies.
    return value != nullptr ? **value : Bytes{};
}

std::size_t KvsType::GetNumberOfArrayItems() const noexcept {
    const auto* value = std::get_if<std::shared_ptr<const Items>>(&m_value);
    return value != nullptr ? (*value)->size() : 0U;
}

KvsType KvsType::GetNextArrayItem() {
    const auto* value = std::get_if<std::shared_ptr<const Items>>(&m_value);
    // Only this method moves the cursor, one step per item returned. Past the last item, or when
    // the value is not an array, the result is an unset KvsType.
    if (value == nullptr || m_nextItem >= (*value)->size()) {
        return KvsType{};
    }
    return (**value)[m_nextItem++];
}

void KvsType::AddArrayItem(KvsType item) {
    // Copy-on-write: the current items are copied, the new item is appended, and a fresh shared
    // array replaces the old one, so other copies keep the old array unchanged. A value of any
    // other type is dropped, and the result is a one-item array.
    Items items;
    if (const auto* value = std::get_if<std::shared_ptr<const Items>>(&m_value)) {
        items = **value;
    }
    items.push_back(std::move(item));
    m_value = std::make_shared<const Items>(std::move(items));
    m_status = kSuccess;
}

}  // namespace ara::per
