// The software identification's tests: a store in memory that counts its reads, and a fixture
// that starts and ends each test with the partition not read yet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ara/per/kvs_type.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "config/software_identification_testing.hpp"

namespace tdia::test {

// A store in memory that counts how often each key is read.
class CountingReader : public tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface {
  public:
    std::map<std::string, std::string> values;
    mutable std::map<std::string, int> reads;

    bool GetStringKeyValue(const std::string& key, std::string& value) const override {
        ++reads[key];
        const auto found = values.find(key);
        if (found == values.end()) {
            return false;
        }
        value = found->second;
        return true;
    }
    bool GetDidKeyValue(const std::string&, std::vector<std::uint8_t>&) const override {
        return false;
    }
    bool GetDidKeyValue(const std::string&, std::vector<std::uint64_t>&) const override {
        return false;
    }
    bool GetDidKeyValue(const std::string&, std::vector<ara::per::KvsType>&) const override {
        return false;
    }
};

class PartitionTest : public ::testing::Test {
  protected:
    PartitionTest() { tavri::tools::testing::ResetPartitionCache(); }
    ~PartitionTest() override { tavri::tools::testing::ResetPartitionCache(); }

    CountingReader m_reader;
};

}  // namespace tdia::test
