// The key-value-store reader over the store "Sarvik_Kvs". It keeps no cache: every call reads the
// store again, so a changed value is seen by the next call. The store's reads are safe for
// concurrent callers, so the reader needs no lock of its own.
#pragma once

#include "ara/log/logging.h"
#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"

namespace tavri::diag::ecudiag_kvsdb_parser {

class ecudiag_kvsdb_parser_impl : public ecudiag_kvsdb_parser_iface {
  public:
    ecudiag_kvsdb_parser_impl();
    ~ecudiag_kvsdb_parser_impl() override = default;
    ecudiag_kvsdb_parser_impl(const ecudiag_kvsdb_parser_impl&) = delete;
    ecudiag_kvsdb_parser_impl& operator=(const ecudiag_kvsdb_parser_impl&) = delete;

    bool GetStringKeyValue(const std::string& key, std::string& value) const override;
    bool GetDidKeyValue(const std::string& key, std::vector<std::uint8_t>& value) const override;
    bool GetDidKeyValue(const std::string& key, std::vector<std::uint64_t>& value) const override;
    bool GetDidKeyValue(const std::string& key,
                        std::vector<ara::per::KvsType>& value) const override;

  private:
    // The value of a key, or nothing (with the verbose line) when it cannot be read.
    bool Lookup(const std::string& key, ara::per::KvsType& value) const;
    template <typename Number>
    bool GetNumbers(const std::string& key, std::vector<Number>& value) const;

    ara::log::Logger& m_logger;
    ara::per::KeyValueStorage m_store;
};

}  // namespace tavri::diag::ecudiag_kvsdb_parser
