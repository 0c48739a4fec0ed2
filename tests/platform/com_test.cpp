// The runtime's guarantees, through a small interface of the generated shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ara/log/capture.h"
#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"
#include "support/found_lists.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::FoundLists;

using namespace std::chrono_literals;
using comtest::Calculator;
using comtest::proxy::CalculatorProxy;
using comtest::skeleton::CalculatorSkeleton;
using px::com::Event_cache_update_policy;
using px::com::Method_call_processing_mode;
using px::com::ServiceHandleContainer;
using qm::com::runtime::Instance_id;
using tdia::test::Gate;
using tdia::test::StillRunningUntilOpened;
using ::testing::ElementsAre;

class Calculator_impl : public CalculatorSkeleton {
  public:
    using Behaviour =
        std::function<qm::com::Future<Calculator::Add::Output>(std::uint32_t, std::uint32_t)>;

    explicit Calculator_impl(const std::string& instance, Behaviour behaviour = {})
        : CalculatorSkeleton{Instance_id{instance}, Method_call_processing_mode::kEvent},
          m_behaviour{std::move(behaviour)} {
        Level.Update(0);
        Names.Update({});
    }
    ~Calculator_impl() override { StopOfferService(); }

    qm::com::Future<Calculator::Add::Output> Add(std::uint32_t a, std::uint32_t b) override {
        if (m_behaviour) {
            return m_behaviour(a, b);
        }
        qm::com::Promise<Calculator::Add::Output> promise;
        promise.set_value(Calculator::Add::Output{a + b});
        return promise.get_future();
    }

  private:
    Behaviour m_behaviour;
};

class ComTest : public ::testing::Test {
  protected:
    std::unique_ptr<CalculatorProxy> ConnectTo(const std::string& instance) {
        const auto handles = CalculatorProxy::FindService(Instance_id{instance});
        if (handles.empty()) {
            return nullptr;
        }
        return std::make_unique<CalculatorProxy>(handles.front());
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

TEST_F(ComTest, AFindHandlerGetsTheFullListAfterEveryChange) {
    FoundLists lists;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) { lists.Add(handles); }, Instance_id{"*"});
    ASSERT_TRUE(lists.WaitLatest({}));

    auto a = std::make_unique<Calculator_impl>("A");
    a->OfferService();
    ASSERT_TRUE(lists.WaitLatest({"A"}));
    Calculator_impl b{"B"};
    b.OfferService();
    ASSERT_TRUE(lists.WaitLatest({"A", "B"}));
    a->StopOfferService();
    ASSERT_TRUE(lists.WaitLatest({"B"}));
    b.StopOfferService();
    ASSERT_TRUE(lists.WaitLatest({}));
    CalculatorProxy::StopFindService(handle);

    EXPECT_THAT(lists.All(),
                ElementsAre(std::vector<std::string>{}, std::vector<std::string>{"A"},
                            std::vector<std::string>{"A", "B"}, std::vector<std::string>{"B"},
                            std::vector<std::string>{}));
}

TEST_F(ComTest, ASearchForOneInstanceSeesOnlyThatOne) {
    FoundLists lists;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) { lists.Add(handles); }, Instance_id{"B"});
    Calculator_impl a{"A"};
    a.OfferService();
    Calculator_impl b{"B"};
    b.OfferService();
    ASSERT_TRUE(lists.WaitLatest({"B"}));
    CalculatorProxy::StopFindService(handle);
    for (const auto& list : lists.All()) {
        EXPECT_THAT(list, ::testing::Not(::testing::Contains("A")));
    }
}

TEST_F(ComTest, FindHandlerCallsNeverOverlapAndStopWaitsForARunningOne) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    Gate entered;
    Gate release;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer) {
            if (++inside > 1) {
                ++overlaps;
            }
            if (++calls == 3) {
                entered.Open();
                release.Wait();
            }
            std::this_thread::sleep_for(1ms);
            --inside;
        },
        Instance_id{"*"});
    std::vector<std::unique_ptr<Calculator_impl>> services;
    for (int index = 0; index < 6; ++index) {
        services.push_back(std::make_unique<Calculator_impl>("I" + std::to_string(index)));
        services.back()->OfferService();
    }
    ASSERT_TRUE(entered.Wait());

    EXPECT_TRUE(StillRunningUntilOpened([&] { CalculatorProxy::StopFindService(handle); }, release))
        << "StopFindService returned while the handler ran";
    EXPECT_EQ(inside.load(), 0);
    const int callsAtStop = calls.load();
    services.clear();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), callsAtStop) << "a handler ran after the search was stopped";
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(ComTest, StopFindServiceFromInsideItsHandlerReturns) {
    // Shared with the handler, which may still be returning when the test body ends.
    struct Shared {
        std::mutex mutex;
        std::unique_ptr<px::com::Find_service_handle> handle;
        std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    std::unique_lock<std::mutex> hold{shared->mutex};
    shared->handle =
        std::make_unique<px::com::Find_service_handle>(CalculatorProxy::StartFindService(
            [shared](ServiceHandleContainer) {
                std::lock_guard<std::mutex> handleIsSet{shared->mutex};
                CalculatorProxy::StopFindService(*shared->handle);
                shared->done.set_value();
            },
            Instance_id{"*"}));
    auto done = shared->done.get_future();
    hold.unlock();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // The search holds the handler, which holds the shared state: break the cycle.
    std::lock_guard<std::mutex> handlerDone{shared->mutex};
    shared->handle.reset();
}

TEST_F(ComTest, ASearchWhoseHandleIsDroppedGoesOnUntilTheRuntimeEnds) {
    // The handler outlives the test body with the search.
    auto lists = std::make_shared<FoundLists>();
    CalculatorProxy::StartFindService(
        [lists](ServiceHandleContainer handles) { lists->Add(handles); }, Instance_id{"*"});
    ASSERT_TRUE(lists->WaitLatest({}));

    Calculator_impl a{"A"};
    a.OfferService();
    EXPECT_TRUE(lists->WaitLatest({"A"}));
    a.StopOfferService();
    EXPECT_TRUE(lists->WaitLatest({}));
}

TEST_F(ComTest, StopFindServiceEndsTheSearchAndLetsGoOfItsHandler) {
    auto lists = std::make_shared<FoundLists>();
    const std::weak_ptr<FoundLists> held = lists;
    auto handle = std::make_unique<px::com::Find_service_handle>(CalculatorProxy::StartFindService(
        [lists](ServiceHandleContainer handles) { lists->Add(handles); }, Instance_id{"*"}));
    ASSERT_TRUE(lists->WaitLatest({}));
    lists.reset();

    CalculatorProxy::StopFindService(*handle);
    handle.reset();
    // A list still queued for the stopped search may hold it a moment longer, never more.
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return held.expired(); }))
        << "the runtime kept the handler of a stopped search";
}

TEST_F(ComTest, AnExceptionLeavingAFindHandlerIsCaughtAndTheSearchGoesOn) {
    FoundLists lists;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) {
            lists.Add(handles);
            throw std::runtime_error("handler trouble");
        },
        Instance_id{"*"});
    Calculator_impl a{"A"};
    a.OfferService();
    EXPECT_TRUE(lists.WaitLatest({"A"}));
    CalculatorProxy::StopFindService(handle);
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.Text().find("handler trouble") != std::string::npos &&
                   m.level == ara::log::LogLevel::kError;
        },
        1s));
}

struct ReplyCase {
    const char* name;
    std::function<qm::com::Future<Calculator::Add::Output>(std::uint32_t, std::uint32_t)> behaviour;
    std::function<void(qm::com::Future<Calculator::Add::Output>&)> check;
    friend std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }
};

class ReplyTest : public ComTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, TheClientGetsWhatTheHandlerAnswered) {
    Calculator_impl service{"1", GetParam().behaviour};
    service.OfferService();
    auto proxy = ConnectTo("1");
    ASSERT_TRUE(proxy);
    auto future = proxy->Add(40, 2);
    ASSERT_EQ(future.wait_for(5s), qm::com::FutureStatus::kReady);
    GetParam().check(future);
    // Whatever the handler did, the service is still there.
    EXPECT_EQ(proxy->Level.Get().get(), 0U);
}

qm::com::Future<Calculator::Add::Output> Refuse(std::uint32_t, std::uint32_t) {
    qm::com::Promise<Calculator::Add::Output> promise;
    promise.set_exception(Calculator::Refused{0x31});
    return promise.get_future();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"Value", {}, [](auto& f) { EXPECT_EQ(f.get().dataElement1, 42U); }},
        ReplyCase{"ApplicationError", Refuse,
                  [](auto& f) {
                      try {
                          f.get();
                          ADD_FAILURE() << "no error";
                      } catch (const Calculator::Refused& refused) {
                          EXPECT_EQ(refused.code(), 0x31);
                      }
                  }},
        ReplyCase{"HandlerThrows",
                  [](std::uint32_t, std::uint32_t) -> qm::com::Future<Calculator::Add::Output> {
                      throw std::runtime_error("broken");
                  },
                  [](auto& f) { EXPECT_THROW(f.get(), px::com::Transport_exception); }},
        ReplyCase{"ExceptionOnThePromise",
                  [](std::uint32_t, std::uint32_t) {
                      qm::com::Promise<Calculator::Add::Output> promise;
                      promise.set_exception(std::logic_error("not an application error"));
                      return promise.get_future();
                  },
                  [](auto& f) { EXPECT_THROW(f.get(), px::com::Transport_exception); }}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(ComTest, ACallWhileNotOfferedThrowsAtOnce) {
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    ASSERT_TRUE(proxy);
    service.StopOfferService();
    EXPECT_THROW(proxy->Add(1, 2), px::com::Service_not_available_exception);
    EXPECT_THROW(proxy->Level.Get(), px::com::Service_not_available_exception);
    service.OfferService();
    EXPECT_EQ(proxy->Add(1, 2).get().dataElement1, 3U);
}

TEST_F(ComTest, WithdrawingFailsPendingCallsAtOnce) {
    Gate entered;
    Gate release;
    Calculator_impl service{"1", [&](std::uint32_t a, std::uint32_t b) {
                                entered.Open();
                                release.Wait();
                                return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
                            }};
    service.OfferService();
    auto proxy = ConnectTo("1");
    auto future = proxy->Add(1, 2);
    ASSERT_TRUE(entered.Wait());
    std::thread withdraw{[&] { service.StopOfferService(); }};
    // The caller learns of the withdrawal while the handler is still running.
    ASSERT_EQ(future.wait_for(5s), qm::com::FutureStatus::kReady);
    EXPECT_THROW(future.get(), px::com::Service_not_available_exception);
    release.Open();
    withdraw.join();
}

TEST_F(ComTest, SkeletonsNeedAConcreteUnusedInstance) {
    EXPECT_THROW(Calculator_impl{"*"}, px::com::Invalid_argument_exception);
    EXPECT_THROW(Calculator_impl{""}, px::com::Invalid_argument_exception);
    Calculator_impl first{"1"};
    EXPECT_THROW(Calculator_impl{"1"}, px::com::Invalid_argument_exception);
}

TEST_F(ComTest, AFieldDeliversItsCurrentValueOnceAfterSubscribingThenEveryUpdate) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
    Calculator_impl service{"1"};
    service.Level.Update(7);
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] {
        ASSERT_TRUE(proxy->Level.Update());
        const auto samples = proxy->Level.GetCachedSamples();
        ASSERT_EQ(samples.size(), 1U);
        {
            std::lock_guard<std::mutex> lock{mutex};
            seen.push_back(*samples.front());
        }
        cv.notify_all();
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    for (std::uint32_t value : {8U, 9U}) {
        std::unique_lock<std::mutex> lock{mutex};
        cv.wait_for(lock, 5s, [&] { return !seen.empty() && seen.back() == value - 1; });
        lock.unlock();
        service.Level.Update(value);
    }
    std::unique_lock<std::mutex> lock{mutex};
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 3; }));
    EXPECT_THAT(seen, ElementsAre(7U, 8U, 9U));
}

TEST_F(ComTest, CachePoliciesKeepOrReplaceAndCleanUp) {
    std::atomic<int> received{0};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] { ++received; });
    proxy->Names.SetReceiveHandler([&] { ++received; });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 2);
    proxy->Names.Subscribe(Event_cache_update_policy::kNewestN, 2);
    service.Level.Update(1);
    service.Level.Update(2);
    service.Level.Update(3);
    service.Names.Update({"a"});
    const auto waitFor = [&](int count) {
        for (int pass = 0; pass < 500 && received.load() < count; ++pass) {
            std::this_thread::sleep_for(2ms);
        }
        return received.load() >= count;
    };
    // Initial values 0 and {} plus four updates.
    ASSERT_TRUE(waitFor(6));

    ASSERT_TRUE(proxy->Level.Update());
    auto levels = proxy->Level.GetCachedSamples();
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_EQ(*levels[0], 3U) << "newest first";
    EXPECT_EQ(*levels[1], 2U);
    EXPECT_FALSE(proxy->Level.Update()) << "nothing new";
    proxy->Level.Cleanup();
    EXPECT_EQ(proxy->Level.GetCachedSamples().size(), 2U) << "kLastN keeps its cache";

    ASSERT_TRUE(proxy->Names.Update());
    auto names = proxy->Names.GetCachedSamples();
    ASSERT_EQ(names.size(), 2U);
    EXPECT_THAT(*names[0], ElementsAre("a"));
    proxy->Names.Cleanup();
    EXPECT_TRUE(proxy->Names.GetCachedSamples().empty()) << "kNewestN empties on cleanup";
}

TEST_F(ComTest, ReceiveHandlersOfOneMemberNeverOverlapWhileMembersRunInParallel) {
    std::atomic<int> insideLevel{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> levelCalls{0};
    Gate namesRan;
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] {
        if (++insideLevel > 1) {
            ++overlaps;
        }
        if (++levelCalls == 2) {
            // Blocks this member until the other member's handler has run beside it.
            EXPECT_TRUE(namesRan.Wait(5s)) << "members did not run in parallel";
        }
        std::this_thread::sleep_for(200us);
        --insideLevel;
    });
    proxy->Names.SetReceiveHandler([&] { namesRan.Open(); });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    for (std::uint32_t value = 1; value <= 50; ++value) {
        service.Level.Update(value);
    }
    proxy->Names.Subscribe(Event_cache_update_policy::kLastN, 1);
    for (int pass = 0; pass < 1000 && levelCalls.load() < 51; ++pass) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(levelCalls.load(), 51);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(ComTest, DestroyingAProxyWaitsForItsRunningReceiveHandlerAndEndsDelivery) {
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    Gate entered;
    Gate release;
    std::atomic<bool> handlerDone{false};
    std::atomic<int> calls{0};
    proxy->Level.SetReceiveHandler([&] {
        ++calls;
        entered.Open();
        release.Wait();
        handlerDone = true;
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    ASSERT_TRUE(entered.Wait());
    EXPECT_TRUE(StillRunningUntilOpened([&] { proxy.reset(); }, release));
    EXPECT_TRUE(handlerDone.load());
    service.Level.Update(5);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ComTest, AnExceptionLeavingAReceiveHandlerIsCaughtAndDeliveryGoesOn) {
    std::atomic<int> calls{0};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] {
        ++calls;
        throw std::runtime_error("receive trouble");
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    service.Level.Update(1);
    for (int pass = 0; pass < 1000 && calls.load() < 2; ++pass) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(ComTest, UnsubscribingFromInsideTheHandlerReturnsAndDestructionStillWaitsForIt) {
    Gate unsubscribed;
    Gate release;
    std::atomic<bool> handlerDone{false};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] {
        proxy->Level.Unsubscribe();
        unsubscribed.Open();
        release.Wait();
        handlerDone = true;
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    ASSERT_TRUE(unsubscribed.Wait());
    EXPECT_EQ(proxy->Level.GetSubscriptionState(), px::com::Subscription_state::kNotSubscribed);
    std::thread releaser{[&] {
        std::this_thread::sleep_for(50ms);
        release.Open();
    }};
    proxy.reset();
    EXPECT_TRUE(handlerDone.load()) << "the proxy went while its receive handler still ran";
    releaser.join();
}

TEST_F(ComTest, ManyParallelCallersEachGetTheirOwnAnswer) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    for (std::uint32_t caller = 0; caller < 8; ++caller) {
        callers.emplace_back([&, caller] {
            for (std::uint32_t call = 0; call < 200; ++call) {
                if (proxy->Add(caller * 1000, call).get().dataElement1 != caller * 1000 + call) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ComTest, APeerProcessRunsItsHandlersOnItsOwnThreads) {
    px::com::runtime::Peer_process peer;
    std::unique_ptr<Calculator_impl> service;
    std::promise<std::thread::id> handlerThread;
    {
        px::com::runtime::Peer_process::Scope scope{peer};
        service = std::make_unique<Calculator_impl>("1", [&](std::uint32_t a, std::uint32_t b) {
            handlerThread.set_value(std::this_thread::get_id());
            return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
        });
        service->OfferService();
    }
    std::promise<std::thread::id> localThread;
    Calculator_impl local{"2", [&](std::uint32_t a, std::uint32_t b) {
                              localThread.set_value(std::this_thread::get_id());
                              return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
                          }};
    local.OfferService();
    EXPECT_EQ(ConnectTo("1")->Add(1, 1).get().dataElement1, 2U);
    EXPECT_EQ(ConnectTo("2")->Add(1, 1).get().dataElement1, 2U);
    EXPECT_NE(handlerThread.get_future().get(), localThread.get_future().get());
    service.reset();
}

}  // namespace
