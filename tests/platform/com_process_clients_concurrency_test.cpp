// Clients between processes that come and go while their replies and notifications are on the
// way: proxies of another process's instance dropped with calls pending and subscriptions
// receiving, and other processes calling this one through a new client each time, several at
// once. Nothing is left held for the clients that went.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "com_fixture.hpp"
#include "cross_process.hpp"
#include "px/com/binding/testing.h"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using comtest::proxy::CalculatorProxy;
using px::com::binding::testing::CountHeldClients;
using tdia::test::CrossProcessTest;
using tdia::test::WaitUntil;

using CrossProcessClientsTest = CrossProcessTest;

TEST_F(CrossProcessClientsTest, ProxiesDroppedWithRepliesAndEventsOnTheWayLeaveNothingHeld) {
    const auto first = ConnectToAPeer();
    ASSERT_TRUE(first) << m_peer->Stderr();
    const auto handle = first->GetHandle();
    constexpr int kThreads = 4;
    constexpr int kProxiesEach = 150;
    std::atomic<int> answered{0};
    std::vector<std::future<void>> droppers;
    for (int thread = 0; thread < kThreads; ++thread) {
        droppers.push_back(std::async(std::launch::async, [&] {
            for (int index = 0; index < kProxiesEach; ++index) {
                CalculatorProxy proxy{handle};
                proxy.Level.SetReceiveHandler([&proxy] { proxy.Level.Update(); });
                proxy.Level.Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
                // Every other proxy waits for one answer; the rest go with their calls pending.
                auto sum = proxy.Add(1, 2);
                if (index % 2 == 0 && sum.get().dataElement1 == 3U) {
                    ++answered;
                }
                proxy.Add(3, 4);
            }
        }));
    }
    // The peer's field changes reach the subscriptions while they come and go.
    ASSERT_TRUE(m_peer->Command("levels 1 3000", "ok levels 1 3000", 60s)) << m_peer->Stderr();
    for (auto& dropper : droppers) {
        dropper.get();
    }

    EXPECT_EQ(answered.load(), kThreads * kProxiesEach / 2);
    // A port may outlive its proxy for a moment, while a thread that brought it a message still
    // holds it.
    EXPECT_TRUE(WaitUntil([] {
        const auto held = CountHeldClients();
        return held.localClients == 0 && held.endpointUsers == 0;
    }));
    EXPECT_EQ(first->Add(5, 6).get().dataElement1, 11U);
}

TEST_F(CrossProcessClientsTest, PeersCallingThroughANewClientEachTimeLeaveOnlyTheirLastOne) {
    StartRuntime();
    tdia::test::Calculator_impl service{"S"};
    service.OfferService();
    auto watcher = StartPeer();
    auto caller = StartPeer();
    ASSERT_TRUE(watcher->Command("watch S", "ok watch S")) << watcher->Stderr();

    // Two processes call at once, each through a new client every time, while the event goes to
    // the watcher's subscription.
    auto calls = std::async(std::launch::async, [&] {
        return caller->Command("fresh S 400", "ok fresh S 400/400", 120s);
    });
    ASSERT_TRUE(watcher->Command("fresh S 401", "ok fresh S 401/401", 120s)) << watcher->Stderr();
    for (std::uint32_t tick = 1; calls.wait_for(0s) != std::future_status::ready; ++tick) {
        service.Tick.Send(tick);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(calls.get()) << caller->Stderr();
    service.Tick.Send(100000);
    EXPECT_TRUE(WaitUntil([&] { return watcher->Command("seen", "ok seen 100000", 100ms); }));

    // Each connection remembers its last caller; the watcher's subscription keeps its client.
    EXPECT_TRUE(WaitUntil([] { return CountHeldClients().remoteClients == 3; }))
        << CountHeldClients().remoteClients;
}

}  // namespace
