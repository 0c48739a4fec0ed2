// Security access level 0x03/0x04 called by many callers at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "security_access_fixture.hpp"

namespace {

using namespace tdia::test::security_access;

TEST_F(SecurityAccessTest, ParallelCallsEachGetTheirOwnVerdict) {
    Start({kSeedMember, kKeyMember});
    Proxy proxy{tdia::test::FindOne<Interface>()};
    std::vector<qm::com::Future<Interface::CompareKey::Output>> verdicts;
    std::vector<qm::com::Future<Interface::GetSeed::Output>> seeds;
    for (int round = 0; round < 16; ++round) {
        verdicts.push_back(proxy.CompareKey(kKey, MetaInfoType{}));
        verdicts.push_back(proxy.CompareKey({0xC7, 0x2D, 0x58, 0xE7}, MetaInfoType{}));
        seeds.push_back(proxy.GetSeed(Bytes{}, MetaInfoType{}));
    }
    for (std::size_t index = 0; index < verdicts.size(); ++index) {
        EXPECT_EQ(verdicts[index].get().dataElement1, index % 2 == 0
                                                          ? KeyCompareResultType::kKeyValid
                                                          : KeyCompareResultType::kKeyInvalid);
    }
    for (auto& seed : seeds) {
        EXPECT_EQ(seed.get().dataElement1, kSeed);
    }
    StopAndTakeStdout();
}

}  // namespace
