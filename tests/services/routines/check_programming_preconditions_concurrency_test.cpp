// Routine 0x0203 started by many callers at once while the vehicle changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "check_programming_preconditions_fixture.hpp"
#include "px/com/someip/message.h"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"

namespace {

using namespace tdia::test;
using namespace tdia::test::check_programming_preconditions;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

TEST_F(CheckProgrammingPreconditionsTest, ParallelStartsWhileTheVehicleChangesAnswerWholeLists) {
    m_peers.OfferAll();
    OfferRoutine();
    const auto replies = CallInParallel({Start, Start, Start, Start}, 25, [&](std::uint32_t pass) {
        m_peers.chassis.SetVelocity({LogicalVelocity(pass % 2 == 0 ? 100 : 600)});
    });

    for (const auto& reply : replies) {
        EXPECT_EQ(reply.code, reply_code::kOk);
        EXPECT_TRUE(reply.payload == (Bytes{0, 0, 0, 0}) ||
                    reply.payload == (Bytes{0, 0, 0, 1, 0x05}));
    }
    EXPECT_EQ(m_peers.precondition.Calls(), replies.size());
}

}  // namespace
