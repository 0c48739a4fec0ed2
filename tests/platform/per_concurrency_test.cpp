// The key-value storage read by several threads while another one writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ara/per/key_value_storage.h"
#include "per_fixture.hpp"

namespace {

using ara::per::KeyValueStorage;
using ara::per::KvsType;
using tdia::test::KeyValueStorageTest;

// Four readers each read the five-byte value 2000 times while a writer keeps replacing it with
// five equal bytes of a new round number. A read that is not five bytes long, or that mixes bytes
// of two rounds, counts as torn.
TEST_F(KeyValueStorageTest, ConcurrentReadersSeeWholeValuesWhileAWriterChangesThem) {
    WriteStore("Store", R"({"k": {"$binary": "0000000000"}})");
    KeyValueStorage store{"Store"};
    std::atomic<bool> stop{false};
    std::thread writer{[&] {
        // round is a uint8_t and wraps from 255 to 0; each value written still holds five equal
        // bytes.
        for (std::uint8_t round = 0; !stop; ++round) {
            store.SetValue("k", KvsType::Binary(std::vector<std::uint8_t>(5, round)));
        }
    }};
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            for (int read = 0; read < 2000; ++read) {
                const auto bytes = store.GetValue("k").GetBinaryArray();
                if (bytes.size() != 5 || std::count(bytes.begin(), bytes.end(), bytes[0]) != 5) {
                    ++torn;
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    // The writer runs until every reader is done, so all reads overlap with writes.
    stop = true;
    writer.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
