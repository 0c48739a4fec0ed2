/*
 * Reads named values from the key-value store kDatabase and converts them into the output types of
 * the parser interface. Every getter calls Lookup first, and Lookup fails when the store reports a
 * status other than success. Each getter passes a local value to Lookup and builds its result in a
 * local vector, so the caller's output changes only on success. The byte and 64-bit getters share
 * the GetNumbers template, and the KvsType getter copies the stored items as they are.
 */
#include "config/ecudiag_kvsdb_parser_impl.hpp"

#include <type_traits>

namespace tavri::diag::ecudiag_kvsdb_parser {

namespace {
constexpr const char* kDatabase = "Sarvik_Kvs";
}

ecudiag_kvsdb_parser_impl::ecudiag_kvsdb_parser_impl()
    : m_logger{ara::log::CreateLogger("KVDB", "ECU_DIAG KVSDB Parser")}, m_store{kDatabase} {}

bool ecudiag_kvsdb_parser_impl::Lookup(const std::string& key, ara::per::KvsType& value) const {
    value = m_store.GetValue(key);
    // Lookup has already overwritten value here, but every caller passes its own local, so a
    // failed read never reaches a caller's output.
    if (value.GetStatus() != ara::per::KvsType::kSuccess) {
        ara::log::LogVerbose() << "The status of Getting value for the key " << key.c_str()
                               << ": is not Successfull";
        return false;
    }
    return true;
}

bool ecudiag_kvsdb_parser_impl::GetStringKeyValue(const std::string& key,
                                                  std::string& value) const {
    ara::per::KvsType stored;
    if (!Lookup(key, stored)) {
        return false;
    }
    value = stored.GetString();
    return true;
}

template <typename Number>
bool ecudiag_kvsdb_parser_impl::GetNumbers(const std::string& key,
                                           std::vector<Number>& value) const {
    ara::per::KvsType stored;
    if (!Lookup(key, stored)) {
        return false;
    }
    std::vector<Number> content;
    // The loop below reads items through GetNextArrayItem, so the getter is reset first to start
    // at the first item.
    stored.ResetArrayItemGetter();
    // A single binary value is read byte by byte, so the bytes {0x01, 0xFF} give {1, 255} as
    // 64-bit numbers.
    if (!stored.IsArray() && stored.GetType() == ara::per::KvsType::kBinary) {
        if constexpr (std::is_same_v<Number, std::uint8_t>) {
            // The store's bytes are the answer: one copy, not two.
            content = stored.GetBinaryArray();
        } else {
            const auto bytes = stored.GetBinaryArray();
            content.assign(bytes.begin(), bytes.end());
        }
    } else {
        // Items narrower than the output keep their low bits.
        for (std::size_t item = 0; item < stored.GetNumberOfArrayItems(); ++item) {
            // For example, 0x1234 read into bytes gives 0x34.
            content.push_back(static_cast<Number>(stored.GetNextArrayItem().GetUInt64()));
        }
    }
    // The output is replaced in one step, after the whole conversion.
    value = std::move(content);
    return true;
}

bool ecudiag_kvsdb_parser_impl::GetDidKeyValue(const std::string& key,
                                               std::vector<std::uint8_t>& value) const {
    return GetNumbers(key, value);
}

bool ecudiag_kvsdb_parser_impl::GetDidKeyValue(const std::string& key,
                                               std::vector<std::uint64_t>& value) const {
    return GetNumbers(key, value);
}

bool ecudiag_kvsdb_parser_impl::GetDidKeyValue(const std::string& key,
                                               std::vector<ara::per::KvsType>& value) const {
    ara::per::KvsType stored;
    if (!Lookup(key, stored)) {
        return false;
    }
    std::vector<ara::per::KvsType> content;
    stored.ResetArrayItemGetter();
    for (std::size_t item = 0; item < stored.GetNumberOfArrayItems(); ++item) {
        content.push_back(stored.GetNextArrayItem());
    }
    value = std::move(content);
    return true;
}

}  // namespace tavri::diag::ecudiag_kvsdb_parser
