#include "ara/per/key_value_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "ara/log/logging.h"

namespace ara::per {

namespace {

constexpr const char* kDirectorySetting = "TDIA_PER_DIR";
constexpr const char* kDefaultDirectory = "/var/lib/tdia/per";
constexpr const char* kBinaryMember = "$binary";

using Json = nlohmann::ordered_json;

class BadValue : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hexadecimal digits in pairs; blanks between pairs are allowed.
std::vector<std::uint8_t> ParseHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' && high < 0) {
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            throw BadValue("binary data is not hexadecimal: \"" + text + "\"");
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw BadValue("binary data has an odd number of hexadecimal digits: \"" + text + "\"");
    }
    return bytes;
}

// Deeper nesting than any store needs is refused rather than followed.
constexpr int kMaxDepth = 32;

KvsType FromJson(const Json& json, int depth = 0) {
    if (depth > kMaxDepth) {
        throw BadValue("values are nested too deeply");
    }
    switch (json.type()) {
        case Json::value_t::string:
            return KvsType{json.get<std::string>()};
        case Json::value_t::boolean:
            return KvsType{json.get<bool>()};
        case Json::value_t::number_unsigned:
            return KvsType{json.get<std::uint64_t>()};
        case Json::value_t::number_integer:
            return KvsType{json.get<std::int64_t>()};
        case Json::value_t::number_float:
            return KvsType{json.get<double>()};
        case Json::value_t::array: {
            std::vector<KvsType> items;
            items.reserve(json.size());
            for (const auto& item : json) {
                items.push_back(FromJson(item, depth + 1));
            }
            return KvsType::Array(std::move(items));
        }
        case Json::value_t::object: {
            if (json.size() == 1 && json.contains(kBinaryMember)) {
                const auto& hex = json.at(kBinaryMember);
                if (!hex.is_string()) {
                    throw BadValue("\"$binary\" must hold a string of hexadecimal digits");
                }
                return KvsType::Binary(ParseHex(hex.get<std::string>()));
            }
            std::vector<KvsType> items;
            items.reserve(json.size());
            for (const auto& member : json.items()) {
                KvsType item = FromJson(member.value(), depth + 1);
                item.SetKey(member.key());
                items.push_back(std::move(item));
            }
            return KvsType::Array(std::move(items));
        }
        default:
            throw BadValue("a value must be a string, number, boolean, array or object");
    }
}

void ReportStoreError(const std::string& path, const std::string& reason) {
    ara::log::LogError() << "KeyValueStorage: store file" << path.c_str() << reason.c_str()
                         << "- every key reads as missing";
}

}  // namespace

namespace detail {

class Database {
  public:
    explicit Database(const std::string& name) { Load(name); }

    KvsType Get(const std::string& key) const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        const auto found = m_values.find(key);
        if (found == m_values.end()) {
            return KvsType{};
        }
        return found->second;
    }

    bool Has(const std::string& key) const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        return m_values.count(key) != 0;
    }

    std::vector<std::string> Keys() const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        std::vector<std::string> keys;
        keys.reserve(m_values.size());
        for (const auto& entry : m_values) {
            keys.push_back(entry.first);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    void Set(const std::string& key, KvsType value) {
        value.SetKey(key);
        value.ResetArrayItemGetter();
        std::unique_lock<std::shared_mutex> lock{m_mutex};
        m_values[key] = std::move(value);
    }

    void Remove(const std::string& key) {
        std::unique_lock<std::shared_mutex> lock{m_mutex};
        m_values.erase(key);
    }

  private:
    void Load(const std::string& name) {
        // The database name is a file name in the store directory, never a path.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            ReportStoreError(name, "is not a valid database name");
            return;
        }
        const std::string path = StoreDirectory() + "/" + name + ".json";
        std::ifstream file{path, std::ios::binary};
        if (!file) {
            ReportStoreError(path, std::string{"cannot be opened: "} + std::strerror(errno));
            return;
        }
        Json document;
        try {
            document = Json::parse(file);
        } catch (const Json::exception& error) {
            ReportStoreError(path, std::string{"is not valid JSON: "} + error.what());
            return;
        }
        if (!document.is_object()) {
            ReportStoreError(path, "must hold one JSON object of keys and values");
            return;
        }
        for (const auto& member : document.items()) {
            try {
                KvsType value = FromJson(member.value());
                value.SetKey(member.key());
                m_values[member.key()] = std::move(value);
            } catch (const BadValue& error) {
                ara::log::LogError() << "KeyValueStorage: key" << member.key().c_str() << "in"
                                     << path.c_str() << "is skipped:" << error.what();
            }
        }
    }

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, KvsType> m_values;
};

}  // namespace detail

namespace {

// Every open storage of one database shares its content; it is read again once all are closed.
std::shared_ptr<detail::Database> OpenDatabase(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<detail::Database>> open;
    std::lock_guard<std::mutex> lock{mutex};
    auto& slot = open[name];
    auto database = slot.lock();
    if (!database) {
        database = std::make_shared<detail::Database>(name);
        slot = database;
    }
    return database;
}

}  // namespace

std::string StoreDirectory() {
    const char* setting = std::getenv(kDirectorySetting);
    return (setting != nullptr && *setting != '\0') ? std::string{setting}
                                                    : std::string{kDefaultDirectory};
}

KeyValueStorage::KeyValueStorage(const std::string& database)
    : m_database{OpenDatabase(database)} {}

KeyValueStorage::~KeyValueStorage() = default;

KvsType KeyValueStorage::GetValue(const std::string& key) const {
    return m_database->Get(key);
}
bool KeyValueStorage::HasKey(const std::string& key) const {
    return m_database->Has(key);
}
std::vector<std::string> KeyValueStorage::GetAllKeys() const {
    return m_database->Keys();
}
void KeyValueStorage::SetValue(const std::string& key, const KvsType& value) {
    m_database->Set(key, value);
}
void KeyValueStorage::RemoveKey(const std::string& key) {
    m_database->Remove(key);
}

}  // namespace ara::per
