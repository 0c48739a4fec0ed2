// One identification value of the key-value store that a data identifier reads afresh on every
// Read and keeps in a byte vector of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "services/record_bytes.hpp"

namespace tavri::diag {

class StoredIdentification {
  public:
    // initialSize: zero bytes the vector holds until the first successful read.
    StoredIdentification(const ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader,
                         std::string key, std::size_t initialSize)
        : m_reader{reader}, m_key{std::move(key)}, m_value(initialSize) {}

    const std::string& Key() const noexcept { return m_key; }
    // What is said when the key cannot be read.
    std::string MissingText() const { return "Could not find " + m_key + " in KVS file"; }

    // Reads the key, fills the record from it and keeps the value in the vector; false, the record
    // and the vector untouched, when the key cannot be read. Calls of one service may run at the
    // same time: each reads into a buffer of its thread's, so no answer mixes two stored values,
    // and the vector takes the value under the service's lock, held only for the copy.
    template <class Record>
    bool Read(Record& record) {
        thread_local std::vector<std::uint8_t> read;
        if (!m_reader.GetDidKeyValue(m_key, read)) {
            return false;
        }
        FillFromBytes(record, read);
        std::lock_guard<std::mutex> lock{m_mutex};
        m_value.assign(read.begin(), read.end());
        return true;
    }

    // The record read from the key; a key that cannot be read throws std::runtime_error.
    template <class Record>
    Record ReadOrThrow() {
        Record record;
        if (!Read(record)) {
            throw std::runtime_error(MissingText());
        }
        return record;
    }

    // Reads the key into a vector of the call's own and fills the record only when the stored
    // value holds exactly `size` bytes; the record is left untouched otherwise. Nothing of the
    // object is written, so concurrent calls need no lock.
    template <class Record>
    void ReadExactly(Record& record, std::size_t size) const {
        std::vector<std::uint8_t> stored;
        if (m_reader.GetDidKeyValue(m_key, stored) && stored.size() == size) {
            FillFromBytes(record, stored);
        }
    }

  private:
    const ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;
    const std::string m_key;
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_value;
};

}  // namespace tavri::diag
