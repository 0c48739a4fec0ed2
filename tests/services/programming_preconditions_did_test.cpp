// Data identifier 0x0448: always the same five bytes, with no precondition state behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/programming_preconditions_did.hpp"

namespace {

using Interface = zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProgrammingPreconditionsDid, ReadAnswersAZeroNumberAndAnEmptyVector) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions_impl service;
    service.OfferService();

    const auto reply = tdia::test::ReadRaw<Interface>();
    EXPECT_EQ(reply.code, px::com::someip::reply_code::kOk);
    EXPECT_THAT(reply.payload, ElementsAre(0x00, 0x00, 0x00, 0x00, 0x00));

    zul::services::diag::d_0448::proxy::DataIdentifier_ProgrammingPreconditionsProxy proxy{
        tdia::test::FindOne<Interface>()};
    const auto output = proxy.Read(px::dm::types::MetaInfoType{{"any", "thing"}}).get();
    EXPECT_EQ(output.dataElement1, 0);
    EXPECT_THAT(output.dataElement2, IsEmpty());
}

}  // namespace
