// The generated records used for the first time by several threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "zul/services/immobilizer/Immobilizer.h"

namespace {

using zul::services::immobilizer::datatypes::DT_info_struct;

TEST(TlvRecords, ConcurrentFirstUsesShareOneTagList) {
    std::vector<const std::vector<std::uint16_t>*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &DT_info_struct::get_tlv_tags(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto* tags : seen) {
        EXPECT_EQ(tags, &DT_info_struct::get_tlv_tags());
    }
}

}  // namespace
