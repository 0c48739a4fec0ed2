// Service validation called by many callers at once while the vehicle and the OBD driving-cycle
// flag keep changing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "service_validation_fixture.hpp"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"

namespace {

using namespace tdia::test;
using namespace tdia::test::validation;

TEST_F(ServiceValidationTest, ParallelValidationsWhileVehicleAndFlagChangeGetWholeVerdicts) {
    m_peers.OfferAll();
    OfferValidation();
    std::vector<std::function<RawReply()>> calls;
    for (const Bytes& request :
         {Bytes{0x10, 0x02}, Bytes{0x28, 0x03}, Bytes{0x85, 0x01}, Bytes{0x10, 0x02}}) {
        calls.emplace_back([request] { return Validate(request); });
    }
    const auto replies = CallInParallel(calls, 25, [&](std::uint32_t pass) {
        m_peers.chassis.SetVelocity({LogicalVelocity(pass % 2 == 0 ? 100 : 600)});
        m_obd.Set(pass % 3 != 0);
    });

    for (const auto& reply : replies) {
        EXPECT_TRUE(reply == kAccepted || reply == kConditionsNotCorrect)
            << ::testing::PrintToString(reply);
    }
}

}  // namespace
