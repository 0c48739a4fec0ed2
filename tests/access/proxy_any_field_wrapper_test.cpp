// The any-instance field template against conversation instances of a peer process: which
// values its owner gets as instances come, report and go.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// ---- A service the test scripts by hand ----
// The platform never hands a search handler a list it handed before, nor calls a receive handler
// with nothing new; a scripted proxy lets the test do both.

struct ScriptedField {
    using SampleType = std::string;
    using Samples = std::vector<std::shared_ptr<const std::string>>;

    void SetReceiveHandler(std::function<void()> handler) { receive = std::move(handler); }
    void Subscribe(px::com::Event_cache_update_policy, std::uint32_t) {}
    bool Update() {
        if (received.empty()) {
            return false;
        }
        cache = {received.back()};
        received.clear();
        return true;
    }
    Samples GetCachedSamples() const { return cache; }

    // A notification: the sample arrives, then the receive handler runs.
    void Notify(const std::string& value) {
        received.push_back(std::make_shared<const std::string>(value));
        receive();
    }

    std::function<void()> receive;
    Samples received;
    Samples cache;
};

struct ScriptedProxy {
    static px::com::Find_service_handle StartFindService(px::com::FindServiceHandler handler,
                                                         qm::com::runtime::Instance_id) {
        search = std::move(handler);
        return px::com::Find_service_handle{nullptr};
    }
    static void StopFindService(const px::com::Find_service_handle&) { search = nullptr; }

    explicit ScriptedProxy(const px::com::Handle_type& handle) {
        fields[handle.GetInstanceId().to_string()] = &status;
    }
    ~ScriptedProxy() {
        for (auto entry = fields.begin(); entry != fields.end(); ++entry) {
            if (entry->second == &status) {
                fields.erase(entry);
                break;
            }
        }
    }

    static px::com::ServiceHandleContainer Handles(const std::vector<std::string>& instances) {
        px::com::ServiceHandleContainer handles;
        for (const auto& instance : instances) {
            handles.emplace_back("scripted", qm::com::runtime::Instance_id{instance}, nullptr);
        }
        return handles;
    }

    ScriptedField status;
    static inline px::com::FindServiceHandler search;
    // The field of each instance's proxy, for the test to notify.
    static inline std::map<std::string, ScriptedField*> fields;
};

using ScriptedWrapper =
    tavri::tools::ProxyAnyFieldWrapper<ScriptedProxy, ScriptedField, &ScriptedProxy::status>;

class ScriptedAnyFieldTest : public ::testing::Test {
  protected:
    ScriptedAnyFieldTest() {
        m_wrapper = std::make_unique<ScriptedWrapper>(
            [this](ScriptedWrapper::Values&& values) {
                std::vector<std::string> call;
                for (const auto& value : values) {
                    call.push_back(*value);
                }
                m_calls.push_back(std::move(call));
            },
            px::com::Event_cache_update_policy::kLastN, 1U);
        ScriptedProxy::search(ScriptedProxy::Handles({"A", "B"}));
        ScriptedProxy::fields.at("A")->Notify("A1");
        ScriptedProxy::fields.at("B")->Notify("B1");
        m_calls.clear();
    }

    std::unique_ptr<ScriptedWrapper> m_wrapper;
    std::vector<std::vector<std::string>> m_calls;
};

TEST_F(ScriptedAnyFieldTest, ARepeatedInstanceListStillCallsTheOwnerWithTheSameProxies) {
    ScriptedField* const a = ScriptedProxy::fields.at("A");
    ScriptedProxy::search(ScriptedProxy::Handles({"A", "B"}));
    EXPECT_THAT(m_calls, ElementsAre(ElementsAre("A1", "B1")));
    // No proxy was made anew: the value the old one holds is still the one reported.
    EXPECT_EQ(ScriptedProxy::fields.at("A"), a);
}

TEST_F(ScriptedAnyFieldTest, AnUpdateThatReportsNothingNewDoesNotCallTheOwner) {
    ScriptedProxy::fields.at("A")->receive();
    EXPECT_THAT(m_calls, IsEmpty());
    ScriptedProxy::fields.at("A")->Notify("A2");
    EXPECT_THAT(m_calls, ElementsAre(ElementsAre("A2", "B1")));
}

}  // namespace
