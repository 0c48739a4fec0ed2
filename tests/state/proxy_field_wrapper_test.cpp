// The field-access template against a real update-coordination service in a peer process: what
// its owner is told when instances come and go, how values are kept, and the bounded on-demand
// fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/proxy_field_wrapper.hpp"
#include "px/com/exceptions.h"
#include "px/com/runtime/component_singleton.h"
#include "support/gate.hpp"
#include "support/service_trace.hpp"
#include "support/typed_log_lines.hpp"
#include "update_coordination_peer.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::DiagnosticRecords;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::ObdReport;
using tdia::test::UpdateCoordinationPeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using Proxy = tdia::test::update_coordination::proxy::TavriUpdateCoordinationProxy;
using Wrapper = tavri::tools::ProxyFieldWrapper<
    Proxy,
    ara::com::internal::proxy::Field<
        tdia::test::update_coordination::TavriUpdateCoordination::diagnosticInformation>,
    &Proxy::diagnosticInformation, DiagnosticRecords>;
using Call = std::pair<bool, DiagnosticRecords>;

const std::string kName = "DiagnosticInformationProxy";
const LogLine kNoInstance =
    InfoLine({kName, "::serviceAvailabilityCallback: No service instance available!"});
const LogLine kInstance =
    InfoLine({kName, "::serviceAvailabilityCallback: Service instance available!"});
const LogLine kReceived = InfoLine({kName, ": RECEIVE HANDLER"});
const LogLine kCancelled = InfoLine({kName, "::UpdateField: Cancelled"});
const LogLine kTimeout =
    tdia::test::WarnLine({kName, "::UpdateField: Get failed (TIMEOUT) - no data collected"});

// The owner's side: every call of the callback, in order. A test may make the calls that bring
// one value wait at a gate once they are recorded.
class Owner {
  public:
    Wrapper::Callback Callback() {
        return [this](bool available, DiagnosticRecords& value) {
            bool hold = false;
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                m_calls.emplace_back(available, value);
                hold = available && m_held && value == *m_held;
            }
            m_changed.notify_all();
            if (hold) {
                m_gate.Wait();
            }
        };
    }
    void Hold(DiagnosticRecords value) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_held = std::move(value);
    }
    void Release() { m_gate.Open(); }

    // Waits until the callback has been called this many times.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, 10s, [&] { return m_calls.size() >= count; });
    }
    // Waits until the latest call brought this value.
    bool WaitForLatest(const DiagnosticRecords& value) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, 10s, [&] {
            return !m_calls.empty() && m_calls.back() == Call{true, value};
        });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::optional<DiagnosticRecords> m_held;
    tdia::test::Gate m_gate;
};

DiagnosticRecords ValueOf(Wrapper& wrapper) {
    DiagnosticRecords value;
    wrapper.GetFieldValue(value);
    return value;
}

class ProxyFieldWrapperTest : public ::testing::Test {
  protected:
    // A wrapper whose search runs, calling the owner back or not.
    std::unique_ptr<Wrapper> Start(bool withCallback = true) {
        auto wrapper = std::make_unique<Wrapper>(
            kName, withCallback ? m_owner.Callback() : Wrapper::Callback{});
        wrapper->init();
        return wrapper;
    }

    std::vector<LogLine> WrapperLines() const { return tdia::test::TypedLinesOf(m_log, kName); }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    Owner m_owner;
};

TEST_F(ProxyFieldWrapperTest, AFirstEmptyListIsReportedAsUnavailable) {
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));
    EXPECT_THAT(m_owner.Calls(), ElementsAre(Pair(false, IsEmpty())));
    EXPECT_THAT(WrapperLines(), ElementsAre(kNoInstance));
    EXPECT_THAT(ValueOf(*wrapper), IsEmpty());
}

TEST_F(ProxyFieldWrapperTest, AFetchWithoutInstanceWarnsAndFails) {
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));
    EXPECT_FALSE(wrapper->UpdateField());
    EXPECT_THAT(WrapperLines(),
                ElementsAre(kNoInstance,
                            tdia::test::WarnLine({kName, "::UpdateField: Proxy not available!"})));
}

TEST_F(ProxyFieldWrapperTest, StaysWithTheFirstInstanceWhileAnyInstanceIsOffered) {
    UpdateCoordinationPeer first{"1", ObdReport(0)};
    first.Offer();
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));

    UpdateCoordinationPeer second{"2", ObdReport(1)};
    second.Offer();
    first.Withdraw();
    // Still built on the instance that went: a fetch finds nobody to answer.
    EXPECT_THROW(wrapper->UpdateField(), px::com::Service_not_available_exception);
    second.Report(ObdReport(7));
    second.Withdraw();
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    EXPECT_THAT(m_owner.Calls(), ElementsAre(Call{true, ObdReport(0)}, Call{false, {}}));
    EXPECT_THAT(WrapperLines(), ElementsAre(kInstance, kReceived, kNoInstance));
    EXPECT_EQ(ValueOf(*wrapper), ObdReport(0));
}

TEST_F(ProxyFieldWrapperTest, AWrapperWithoutCallbackHoldsOnlyWhatItFetched) {
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    peer.Offer();
    auto wrapper = Start(false);
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
    peer.Report(ObdReport(1));
    EXPECT_THAT(ValueOf(*wrapper), IsEmpty());

    EXPECT_TRUE(wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*wrapper), ObdReport(1));
}

// A wrapper with callback, connected to a service that has reported the value 0 to it.
class ConnectedWrapperTest : public ProxyFieldWrapperTest {
  protected:
    void SetUp() override {
        m_peer.Offer();
        m_wrapper = Start();
        ASSERT_TRUE(m_owner.WaitForCalls(1));
    }

    UpdateCoordinationPeer m_peer{"1", ObdReport(0)};
    std::unique_ptr<Wrapper> m_wrapper;
};

TEST_F(ConnectedWrapperTest, AServiceThatReturnsIsFollowedAgainAndTheLastValueIsKeptMeanwhile) {
    m_peer.Withdraw();
    ASSERT_TRUE(m_owner.WaitForCalls(2));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));

    m_peer.Report(ObdReport(1));
    m_peer.Offer();
    ASSERT_TRUE(m_owner.WaitForCalls(3));
    EXPECT_THAT(m_owner.Calls(),
                ElementsAre(Call{true, ObdReport(0)}, Call{false, {}}, Call{true, ObdReport(1)}));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
    EXPECT_THAT(WrapperLines(),
                ElementsAre(kInstance, kReceived, kNoInstance, kInstance, kReceived));
}

TEST_F(ConnectedWrapperTest, AFetchStoresTheAnswerWithoutCallingTheOwner) {
    m_peer.AnswerGetWith(ObdReport(1));
    EXPECT_TRUE(m_wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
    EXPECT_EQ(m_peer.Gets(), 1U);
    EXPECT_THAT(m_owner.Calls(), ElementsAre(Call{true, ObdReport(0)}));
}

TEST_F(ConnectedWrapperTest, AFailedGetLeavesTheFetchAsItsExceptionAndKeepsTheValue) {
    m_peer.FailGet();
    EXPECT_THROW(m_wrapper->UpdateField(), px::com::Transport_exception);
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
}

TEST_F(ConnectedWrapperTest, ConcurrentDestructionWaitsForTheCallbackThatRuns) {
    m_owner.Hold(ObdReport(1));
    m_peer.Report(ObdReport(1));
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    std::atomic<bool> destroyed{false};
    std::thread destroyer{[&] {
        m_wrapper.reset();
        destroyed = true;
    }};
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load()) << "the wrapper went while its owner was being called back";
    m_owner.Release();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

TEST_F(ConnectedWrapperTest, ConcurrentLossIsReportedWhileAValueIsBeingHandled) {
    m_owner.Hold(ObdReport(1));
    m_peer.Report(ObdReport(1));
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    m_peer.Withdraw();
    // The loss comes from the search while the value's call still waits at the gate.
    EXPECT_TRUE(m_owner.WaitForCalls(3));
    m_owner.Release();
    EXPECT_THAT(m_owner.Calls(),
                ElementsAre(Call{true, ObdReport(0)}, Call{true, ObdReport(1)}, Call{false, {}}));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
}

TEST_F(ConnectedWrapperTest, ParallelReadsAndFetchesSeeOnlyWholeReportedValues) {
    // After the first value, every reported value is one record whose two data bytes are equal.
    const auto report = [](std::uint8_t n) {
        return DiagnosticRecords{tdia::test::Diagnostic(0, std::vector<std::uint8_t>{n, n})};
    };
    const auto whole = [](const DiagnosticRecords& value) {
        return value == ObdReport(0) ||
               (value.size() == 1 && value[0].data && value[0].data->size() == 2 &&
                (*value[0].data)[0] == (*value[0].data)[1]);
    };
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::thread reader{[&] {
        while (!done) {
            if (!whole(ValueOf(*m_wrapper))) {
                ++broken;
            }
        }
    }};
    std::thread fetcher{[&] {
        while (!done) {
            if (!m_wrapper->UpdateField()) {
                ++broken;
            }
        }
    }};
    for (std::uint8_t n = 1; n <= 200; ++n) {
        m_peer.Report(report(n));
    }
    const bool last = m_owner.WaitForLatest(report(200));
    done = true;
    reader.join();
    fetcher.join();
    ASSERT_TRUE(last);
    EXPECT_EQ(broken.load(), 0);
    for (const auto& call : m_owner.Calls()) {
        EXPECT_TRUE(call.first && whole(call.second));
    }
    // The last report is the field's value: a fetch now answers it.
    EXPECT_TRUE(m_wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*m_wrapper), report(200));
}

// A connected wrapper without callback that has fetched the value 0 once; the next Gets are
// never answered.
class UnansweredFetchTest : public ProxyFieldWrapperTest {
  protected:
    void SetUp() override {
        m_peer.Offer();
        m_wrapper = Start(false);
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
        ASSERT_TRUE(m_wrapper->UpdateField());
        m_peer.NeverAnswerGet();
        m_log.Clear();
    }

    UpdateCoordinationPeer m_peer{"1", ObdReport(0)};
    std::unique_ptr<Wrapper> m_wrapper;
};

TEST_F(UnansweredFetchTest, GivesUpAfterTwoThousandWaitsOfAMillisecondAndKeepsTheValue) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_wrapper->UpdateField());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_THAT(WrapperLines(), ElementsAre(kTimeout));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
    EXPECT_EQ(m_peer.Gets(), 2U);
}

TEST_F(UnansweredFetchTest, ACancelDuringTheWaitEndsItBeforeTheTimeOut) {
    auto fetch = std::async(std::launch::async, [this] { return m_wrapper->UpdateField(); });
    ASSERT_TRUE(m_peer.WaitForGets(2));
    m_wrapper->CancelUpdateField();
    EXPECT_FALSE(fetch.get());
    // Only the cancel is reported: the wait ended before its 2000th pass.
    EXPECT_THAT(WrapperLines(), ElementsAre(kCancelled));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
}

TEST_F(UnansweredFetchTest, ACancelBeforeTheFetchIsForgotten) {
    m_wrapper->CancelUpdateField();
    EXPECT_FALSE(m_wrapper->UpdateField());
    EXPECT_THAT(WrapperLines(), ElementsAre(kTimeout));
}

// A second init() replaces the search: the first one is stopped, not merely dropped, so that
// no search is left to call a wrapper that has gone. The runtime's trace shows every search
// started and stopped.
TEST(ProxyFieldWrapperSearchTest, ASecondInitStopsTheFirstSearchAndTheWrapperStopsTheSecond) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{true, ""};
    Owner owner;
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    auto wrapper = std::make_unique<Wrapper>(kName, owner.Callback());
    wrapper->init();
    wrapper->init();
    peer.Offer();
    ASSERT_TRUE(owner.WaitForLatest(ObdReport(0)));
    wrapper.reset();

    const std::string service =
        tdia::test::update_coordination::TavriUpdateCoordination::service_id;
    const auto searches = [&](const char* event) {
        const auto seen = tdia::test::ServicesSeen(log, event);
        return std::count(seen.begin(), seen.end(), service);
    };
    EXPECT_EQ(searches("find started"), 2);
    EXPECT_EQ(searches("find stopped"), 2);
}

// Whether a wrapper subscribes is seen in the runtime's trace of service events.
struct SubscriptionCase {
    const char* name;
    bool withCallback;
    std::size_t subscriptions;
};

class WrapperSubscriptionTest : public ::testing::TestWithParam<SubscriptionCase> {
  protected:
    std::size_t Subscriptions() const {
        std::size_t count = 0;
        for (const auto& message : m_log.Messages()) {
            if (message.context != "PXCM") {
                continue;
            }
            const auto record = nlohmann::json::parse(message.Text(), nullptr, false);
            if (record.value("event", "") == "subscribed" &&
                record.value("service", "") ==
                    tdia::test::update_coordination::TavriUpdateCoordination::service_id) {
                ++count;
            }
        }
        return count;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{true, ""};
    Owner m_owner;
};

TEST_P(WrapperSubscriptionTest, OnlyAWrapperWithCallbackSubscribes) {
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    peer.Offer();
    auto wrapper = std::make_unique<Wrapper>(
        kName, GetParam().withCallback ? m_owner.Callback() : Wrapper::Callback{});
    wrapper->init();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
    // Its destruction waits for the search handler, so whatever it did is done.
    wrapper.reset();
    EXPECT_EQ(Subscriptions(), GetParam().subscriptions);
}

INSTANTIATE_TEST_SUITE_P(Callback, WrapperSubscriptionTest,
                         ::testing::Values(SubscriptionCase{"With", true, 1},
                                           SubscriptionCase{"Without", false, 0}),
                         [](const auto& testCase) { return std::string{testCase.param.name}; });

}  // namespace
