// The key-value store (ara::per). A store is a JSON file named after the database in the store
// directory (platform setting TDIA_PER_DIR). It is read when the first KeyValueStorage of that
// database opens; every KeyValueStorage of one database in a process shares that content.
// A missing or unreadable file, anything but a regular file, or one that is not a valid store, is
// reported once in the log and every key then reads as missing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ara/per/kvs_type.h"

namespace ara::per {

namespace detail {
class Database;
}

class KeyValueStorage {
  public:
    explicit KeyValueStorage(const std::string& database);
    ~KeyValueStorage();
    KeyValueStorage(const KeyValueStorage&) = delete;
    KeyValueStorage& operator=(const KeyValueStorage&) = delete;

    // The stored value with status kSuccess, or a value with status kNotFound. Safe for
    // concurrent callers.
    KvsType GetValue(const std::string& key) const;
    bool HasKey(const std::string& key) const;
    std::vector<std::string> GetAllKeys() const;

    // Changes the shared content in memory; the file is not rewritten.
    void SetValue(const std::string& key, const KvsType& value);
    void RemoveKey(const std::string& key);

  private:
    std::shared_ptr<detail::Database> m_database;
};

// The directory that holds the stores: the setting TDIA_PER_DIR, or /var/lib/tdia/per.
std::string StoreDirectory();

}  // namespace ara::per
