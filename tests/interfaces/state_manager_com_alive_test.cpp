// The state manager's communication-alive interface as generated: its identifiers, its calls'
// bytes on the wire, and that no reply ever rebuilds an application error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "ara/com/internal/codec.h"
#include "qm/ap/statemanager/StateManagementComAliveInterface.h"

namespace {

using ComAlive = qm::ap::statemanager::StateManagementComAliveInterface;
using Bytes = std::vector<std::uint8_t>;

// Spreads the Arguments tuple over EncodeArguments with std::apply, so the whole argument list of
// a call is encoded as one byte sequence, as the wire would carry it.
template <class Arguments>
Bytes Encoded(const Arguments& arguments) {
    return std::apply(
        [](const auto&... argument) { return ara::com::internal::EncodeArguments(argument...); },
        arguments);
}

TEST(StateManagerComAlive, IdentifiersFollowTheNumberingAndTheInstanceIsNamed) {
    EXPECT_STREQ(ComAlive::service_id, "qm::ap::statemanager::StateManagementComAliveInterface");
    EXPECT_STREQ(ComAlive::default_instance, "AppNetwAliveInterface_1");
    EXPECT_EQ(ComAlive::description_word, 0x20000U);
    EXPECT_EQ(ComAlive::ReleaseComAlive::method_id, 0);
    EXPECT_EQ(ComAlive::RequestComAlive::method_id, 1);
    static_assert(std::is_void_v<ComAlive::RequestComAlive::Output>);
    static_assert(std::is_void_v<ComAlive::ReleaseComAlive::Output>);
}

TEST(StateManagerComAlive, TheApplicationsCallsHaveTheirBytes) {
    const Bytes payload{0x00, 0x30, 0x00};
    // The three-byte vector goes out behind its four-byte length 00 00 00 03, and the second
    // argument follows it as the single byte 0x02.
    EXPECT_EQ(Encoded(ComAlive::RequestComAlive::Arguments{payload, 2}),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x30, 0x00, 0x02}));
    // ReleaseComAlive takes only the vector, so its bytes are those of the RequestComAlive call
    // without the last byte.
    EXPECT_EQ(Encoded(ComAlive::ReleaseComAlive::Arguments{payload}),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x30, 0x00}));
}

TEST(StateManagerComAlive, NoErrorIdentifierRebuildsAnApplicationError) {
    // An int counter covers all 256 values; a std::uint8_t counter would wrap after 0xFF and the
    // loop would never end.
    for (int id = 0; id <= 0xFF; ++id) {
        const auto errorId = static_cast<std::uint8_t>(id);
        EXPECT_FALSE(ComAlive::RequestComAlive::GetApplicationErrorExceptionPtr(errorId, {0x01}))
            << id;
        EXPECT_FALSE(ComAlive::ReleaseComAlive::GetApplicationErrorExceptionPtr(errorId, {0x01}))
            << id;
    }
}

}  // namespace
