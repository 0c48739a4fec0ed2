// The partition read by several first callers at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/software_identification.hpp"
#include "partition_fixture.hpp"

namespace {

using tavri::tools::SoftwareIdentification;
using tdia::test::CountingReader;
using tdia::test::PartitionTest;

TEST_F(PartitionTest, ConcurrentFirstCallersAgreeOnTheValue) {
    m_reader.values["PARTITION_NAME"] = "JO";
    std::vector<std::thread> threads;
    std::vector<SoftwareIdentification::ePartitionName> results(8);
    // Reads of the fake are not thread-safe; the real reader's are. Serialize the fake only.
    std::mutex readerMutex;
    struct Guarded : CountingReader {
        std::mutex* mutex;
        bool GetStringKeyValue(const std::string& key, std::string& value) const override {
            std::lock_guard<std::mutex> lock{*mutex};
            return CountingReader::GetStringKeyValue(key, value);
        }
    } guarded;
    guarded.values = m_reader.values;
    guarded.mutex = &readerMutex;
    for (std::size_t index = 0; index < results.size(); ++index) {
        threads.emplace_back(
            [&, index] { results[index] = SoftwareIdentification::GetPartitionName(guarded); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto result : results) {
        EXPECT_EQ(result, SoftwareIdentification::JAVA);
    }
}

}  // namespace
