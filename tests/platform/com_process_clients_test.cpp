// What the runtime keeps for clients between processes, counted: a proxy of another process's
// instance takes what this process kept to reach it when it goes, and a client of another process
// is kept while a call of it is pending or it holds a subscription, and no longer, however many
// proxies and client identifiers either side goes through.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

TEST_F(CrossProcessTest, AProxyOfAnotherProcessTakesWhatWasKeptForItWhenItGoes) {
    const auto first = ConnectToAPeer();
    ASSERT_TRUE(first) << m_peer->Stderr();
    const auto handle = first->GetHandle();
    // A port may outlive its proxy for a moment, while the thread that brought its last reply
    // still holds it.
    const auto heldFor = [](std::size_t ports) {
        return WaitUntil([ports] {
            const auto held = CountHeldClients();
            return held.localClients == ports && held.endpointUsers == ports;
        });
    };

    // Proxies alive together, each of them called, one also subscribed.
    constexpr std::size_t kTogether = 100;
    std::vector<std::unique_ptr<CalculatorProxy>> proxies;
    for (std::uint32_t index = 0; index < kTogether; ++index) {
        proxies.push_back(std::make_unique<CalculatorProxy>(handle));
        ASSERT_EQ(proxies.back()->Add(1, index).get().dataElement1, 1 + index);
    }
    proxies.front()->Tick.Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
    EXPECT_TRUE(heldFor(kTogether));
    proxies.clear();
    EXPECT_TRUE(heldFor(0));

    // One after the other, as a Read that makes a proxy of its own each time does: each takes a
    // client identifier of its own.
    for (std::uint32_t index = 0; index < 1000; ++index) {
        CalculatorProxy proxy{handle};
        ASSERT_EQ(proxy.Add(2, index).get().dataElement1, 2 + index);
    }
    EXPECT_TRUE(heldFor(0));
    // What is kept serves the proxies that live on.
    EXPECT_EQ(first->Add(3, 4).get().dataElement1, 7U);
    EXPECT_TRUE(heldFor(1));
}

// The peer calls through a new proxy, so under a new client identifier, every time. The connection
// remembers the client of its last request, for the next request of the same client: that one
// and the subscribed clients are all this process keeps.
TEST_F(CrossProcessTest, AClientOfAnotherProcessIsKeptOnlyForItsCallsAndSubscriptions) {
    StartRuntime();
    tdia::test::Calculator_impl service{"S"};
    service.OfferService();
    auto peer = StartPeer();
    const auto remoteClients = [] { return CountHeldClients().remoteClients; };

    ASSERT_TRUE(peer->Command("fresh S 300", "ok fresh S 300/300", 60s)) << peer->Stderr();
    EXPECT_TRUE(WaitUntil([&] { return remoteClients() == 1; })) << remoteClients();

    ASSERT_TRUE(peer->Command("watch S", "ok watch S")) << peer->Stderr();
    ASSERT_TRUE(peer->Command("fresh S 301", "ok fresh S 301/301", 60s)) << peer->Stderr();
    EXPECT_TRUE(WaitUntil([&] { return remoteClients() == 2; })) << remoteClients();
    // The subscribed client is the one kept: it still gets the event.
    service.Tick.Send(7);
    EXPECT_TRUE(WaitUntil([&] { return peer->Command("seen", "ok seen 7", 100ms); }))
        << peer->Stdout();

    ASSERT_TRUE(peer->Command("unwatch", "ok unwatch")) << peer->Stderr();
    EXPECT_TRUE(WaitUntil([&] { return remoteClients() == 1; })) << remoteClients();
}

}  // namespace
