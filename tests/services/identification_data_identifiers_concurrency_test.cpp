// The identification data identifiers backed by the key-value store when threads run at once:
// many readers while the stored value changes, and a refusal built on a thread of the runtime
// that reaches the caller on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identification_data_identifiers_fixture.hpp"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"

namespace {

using tdia::test::Counting;
using tdia::test::RawReply;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::stored_identifiers;

// The refusal reaches a client as UDSServiceFailed holding 0x31: the error is built on a thread
// of the runtime and handed to the caller's thread with the reply.
TEST_F(StoredIdentifiersTest, TechSpecRefusalReachesTheClientAsUdsServiceFailed) {
    diag::d_f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy proxy{
        tdia::test::FindOne<TechSpec>()};
    try {
        proxy.Read(px::dm::types::MetaInfoType{}).get();
        ADD_FAILURE() << "the refusal did not reach the proxy's caller";
    } catch (const TechSpec::UDSServiceFailed& error) {
        EXPECT_EQ(error.code(), px::dm::types::UDSResponseCodeType::kRequestOutOfRange);
        EXPECT_STREQ(error.what(),
                     "DataIdentifier_TechnicalSpecificationsVersion::UDSServiceFailed::2");
    }
}

// Many Diagnostic Manager calls of 0xF1B4 at once while the stored value keeps changing between
// two values whose bytes differ everywhere: each answer must be one whole stored value.
TEST_F(StoredIdentifiersTest, TechSpecStressConcurrentReadsNeverMixTwoStoredValues) {
    const Bytes first = Counting(0x01, 26);
    const Bytes second = Counting(0xC0, 30);  // longer than the record: its first 26 bytes
    const Bytes secondAnswer(second.begin(), second.begin() + 26);
    Store("TechnicalSpecificationsVersion", first);

    bool useFirst = false;
    const int turnedDown = tdia::test::RepliesTurnedDownWhileChanging<TechSpec>(
        16, 150,
        [&] {
            Store("TechnicalSpecificationsVersion", useFirst ? first : second);
            useFirst = !useFirst;
        },
        [&](const RawReply& reply) {
            return reply.code == reply_code::kOk &&
                   (reply.payload == first || reply.payload == secondAnswer);
        });
    EXPECT_EQ(turnedDown, 0);
}

}  // namespace
