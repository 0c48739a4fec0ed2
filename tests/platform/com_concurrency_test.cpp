// The runtime's guarantees when threads run at once: handler calls that never overlap, stops and
// destructions that wait for a running handler, withdrawals that fail pending calls, and many
// callers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "com_fixture.hpp"
#include "px/com/binding/binding.h"
#include "support/gate.hpp"

namespace {

using namespace std::chrono_literals;
using comtest::Calculator;
using comtest::proxy::CalculatorProxy;
using px::com::Event_cache_update_policy;
using px::com::ServiceHandleContainer;
using qm::com::runtime::Instance_id;
using tdia::test::Calculator_impl;
using tdia::test::ComTest;
using tdia::test::Gate;
using tdia::test::StillRunningUntilOpened;

// Closing a handler gate refuses new calls and waits for the one that runs, also when the gate is
// opened again meanwhile (an instance offered again while the calls of its withdrawal end).
TEST(HandlerGateTest, CloseWaitsForTheRunningCallAlsoWhenTheGateOpensAgainMeanwhile) {
    // Shared with the closing thread, which a failure leaves waiting.
    const auto gate = std::make_shared<px::com::binding::HandlerGate>("a test handler");
    Gate inside;
    Gate release;
    std::thread call{[&] {
        gate->Run([&] {
            inside.Open();
            release.Wait();
        });
    }};
    ASSERT_TRUE(inside.Wait());
    auto closed = std::make_shared<std::promise<void>>();
    auto closedFuture = closed->get_future();
    std::thread closer{[gate, closed] {
        gate->Close();
        closed->set_value();
    }};
    while (gate->IsOpen()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(gate->Run([] { ADD_FAILURE() << "a call ran while the gate was shut"; }));
    gate->Open();
    release.Open();
    call.join();
    const bool returned = closedFuture.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "Close still waits for a call that has returned";
    if (returned) {
        closer.join();
    } else {
        closer.detach();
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

// A service that goes and comes back at once under the same instance is not refused, even while
// a call to its old skeleton still waits for a server thread.
TEST_F(ComTest, AnInstanceIsFreeOnceItsSkeletonHasGoneThoughACallToItStillWaits) {
    px::com::runtime::Peer_process peer{1, 1};
    Gate entered;
    Gate release;
    std::unique_ptr<Calculator_impl> busy;
    std::unique_ptr<Calculator_impl> restarting;
    {
        px::com::runtime::Peer_process::Scope scope{peer};
        busy = std::make_unique<Calculator_impl>("1", [&](std::uint32_t a, std::uint32_t b) {
            entered.Open();
            release.Wait();
            return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
        });
        restarting = std::make_unique<Calculator_impl>("2");
    }
    busy->OfferService();
    restarting->OfferService();
    auto busyProxy = ConnectTo("1");
    auto oldProxy = ConnectTo("2");
    auto held = busyProxy->Add(1, 2);
    ASSERT_TRUE(entered.Wait());
    // The peer's only server thread is taken: this call waits behind the held one.
    auto waiting = oldProxy->Add(3, 4);
    restarting.reset();
    {
        px::com::runtime::Peer_process::Scope scope{peer};
        EXPECT_NO_THROW(restarting = std::make_unique<Calculator_impl>("2"));
    }
    release.Open();
    EXPECT_EQ(held.get().dataElement1, 3U);
    EXPECT_THROW(waiting.get(), px::com::Service_not_available_exception);
    ASSERT_TRUE(restarting);
    restarting->OfferService();
    EXPECT_EQ(ConnectTo("2")->Add(3, 4).get().dataElement1, 7U);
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

}  // namespace
