// The any-instance field template against conversation instances of a peer process: which
// values its owner gets as instances come, report and go.
#include "any_field_support.hpp"

namespace {

using tdia::test::AnyFieldWrapperTest;
using tdia::test::NamedStatus;
using tdia::test::StatusWrapper;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProxyAnyFieldWrapper, AnEmptyCallbackIsRefusedBeforeAnythingStarts) {
    px::com::runtime::Component_singleton runtime{false, ""};
    try {
        StatusWrapper wrapper{StatusWrapper::Callback{}, px::com::Event_cache_update_policy::kLastN,
                              1U};
        FAIL() << "an empty callback was taken";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_STREQ(refusal.what(), "ProxyAnyFieldWrapper CONSTRUCTOR: handler is not valid");
    }
}

TEST_F(AnyFieldWrapperTest, WithoutAnyInstanceTheOwnerIsToldOfNone) {
    Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));
    EXPECT_THAT(m_owner.Calls(), ElementsAre(IsEmpty()));
}

TEST_F(AnyFieldWrapperTest, OnlyInstancesThatReportedAValueContributeInInstanceOrder) {
    Offer("B");
    auto& a = Offer("A", false);
    Start();
    ASSERT_TRUE(m_owner.WaitLatest({"B"})) << "A has no value yet";

    a.SetStatus(NamedStatus("A1"));
    ASSERT_TRUE(m_owner.WaitLatest({"A1", "B"}));
    Conversation("B").SetStatus(NamedStatus("B2"));
    EXPECT_TRUE(m_owner.WaitLatest({"A1", "B2"}));
}

TEST_F(AnyFieldWrapperTest, InstancesAreOrderedByTheTextOfTheirIdentifier) {
    Offer("9");
    Offer("10");
    Start();
    // "10" comes before "9" as text.
    EXPECT_TRUE(m_owner.WaitLatest({"10", "9"}));
}

TEST_F(AnyFieldWrapperTest, AWithdrawnInstanceIsDroppedAndFollowedAfreshWhenItComesBack) {
    Offer("A");
    Offer("B");
    Start();
    ASSERT_TRUE(m_owner.WaitLatest({"A", "B"}));

    Conversation("A").Withdraw();
    ASSERT_TRUE(m_owner.WaitLatest({"B"}));
    Conversation("A").SetStatus(NamedStatus("A2"));
    Conversation("B").SetStatus(NamedStatus("B2"));
    ASSERT_TRUE(m_owner.WaitLatest({"B2"}));

    // A new proxy and a new subscription, which brings the value in force.
    Conversation("A").Offer();
    ASSERT_TRUE(m_owner.WaitLatest({"A2", "B2"}));
    Conversation("A").SetStatus(NamedStatus("A3"));
    ASSERT_TRUE(m_owner.WaitLatest({"A3", "B2"}));

    Conversation("A").Withdraw();
    Conversation("B").Withdraw();
    EXPECT_TRUE(m_owner.WaitLatest({}));
}

}  // namespace
