// The two readers of the vehicle identification number read by many callers at once while the
// VIN changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/immobilizer_peer.hpp"
#include "support/com_support.hpp"
#include "vin_readers_fixture.hpp"

namespace {

using namespace tdia::test::vin_readers;

TEST_P(VinReaderTest, ParallelReadsAnswerOneWholeVinWhileItChanges) {
    DeliverVin(kVin17);
    const auto replies = tdia::test::CallInParallel(
        std::vector<std::function<RawReply()>>(4, GetParam().read), 25, [this](std::uint32_t pass) {
            m_peer->SetInfo(tdia::test::VinReport(pass % 2 == 0 ? kOtherVin17 : kVin17));
        });
    const RawReply first{reply_code::kOk, Answer(BytesOf(kVin17))};
    const RawReply second{reply_code::kOk, Answer(BytesOf(kOtherVin17))};
    for (const auto& reply : replies) {
        EXPECT_TRUE(reply == first || reply == second) << ::testing::PrintToString(reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, VinReaderTest, ::testing::Values(kF190Reader, kDoipReader),
                         [](const auto& reader) { return std::string{reader.param.name}; });

}  // namespace
