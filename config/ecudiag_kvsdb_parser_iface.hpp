// Read-only access to the application's key-value store, by key name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ara/per/kvs_type.h"

namespace tavri::diag::ecudiag_kvsdb_parser {

class ecudiag_kvsdb_parser_iface {
  public:
    virtual ~ecudiag_kvsdb_parser_iface() = default;

    // Each getter returns false and leaves the output untouched when the key cannot be read;
    // otherwise it replaces the whole output and returns true.
    virtual bool GetStringKeyValue(const std::string& key, std::string& value) const = 0;
    virtual bool GetDidKeyValue(const std::string& key, std::vector<std::uint8_t>& value) const = 0;
    virtual bool GetDidKeyValue(const std::string& key,
                                std::vector<std::uint64_t>& value) const = 0;
    virtual bool GetDidKeyValue(const std::string& key,
                                std::vector<ara::per::KvsType>& value) const = 0;

  protected:
    ecudiag_kvsdb_parser_iface() = default;
    ecudiag_kvsdb_parser_iface(const ecudiag_kvsdb_parser_iface&) = default;
    ecudiag_kvsdb_parser_iface& operator=(const ecudiag_kvsdb_parser_iface&) = default;
};

}  // namespace tavri::diag::ecudiag_kvsdb_parser
