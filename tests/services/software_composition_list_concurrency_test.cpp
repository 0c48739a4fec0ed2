// Data identifier 0x0441 read by many callers at once while the stored list changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "software_composition_list_fixture.hpp"

namespace {

namespace reply_code = px::com::someip::reply_code;
using Nr = zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr;
using namespace tdia::test::software_composition_list;

// Many Diagnostic Manager Reads at once while the stored list keeps changing between two lists
// whose numbers differ everywhere: each answer is the whole record of one of them.
TEST_F(SoftwareCompositionListNrTest, ParallelReadsEachAnswerOneWholeList) {
    UsePartition("AO");
    const auto first = FullList(SoftwareIdentification::ADAPTIVE, 0x01);
    const auto second = FullList(SoftwareIdentification::ADAPTIVE, 0x09);
    StoreList(first);

    const Bytes firstAnswer = AdaptiveAnswer(0x01);
    const Bytes secondAnswer = AdaptiveAnswer(0x09);
    bool useFirst = false;
    const int turnedDown = tdia::test::RepliesTurnedDownWhileChanging<Nr>(
        16, 100,
        [&] {
            StoreList(useFirst ? first : second);
            useFirst = !useFirst;
        },
        [&](const tdia::test::RawReply& reply) {
            return reply.code == reply_code::kOk &&
                   (reply.payload == firstAnswer || reply.payload == secondAnswer);
        });
    EXPECT_EQ(turnedDown, 0);
}

}  // namespace
