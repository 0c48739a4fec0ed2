// State management's component clients when threads run at once: destruction while a callback
// runs, also from inside it, and callbacks that never overlap when the state manager changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "peer/state_management.hpp"
#include "stm_fixture.hpp"
#include "support/gate.hpp"

namespace {

using namespace std::chrono_literals;
using ara::stm::ComponentClient;
using ara::stm::createComponentClient;
using tdia::test::ComponentClientTest;
using tdia::test::Gate;
using tdia::test::Recorder;
using tdia::test::StillRunningUntilOpened;
using ::testing::ElementsAre;
using ::testing::Pair;

class ComponentClientConcurrencyTest : public ComponentClientTest {};

TEST_F(ComponentClientConcurrencyTest, DestroyingTheClientWaitsForARunningCallback) {
    Gate entered;
    Gate release;
    std::atomic<int> calls{0};
    std::atomic<bool> callbackDone{false};
    tdia::peer::StateManagement stm;
    auto client =
        createComponentClient("Sarvik", [&](ComponentClient&, std::uint32_t, const std::string&) {
            ++calls;
            entered.Open();
            release.Wait();
            callbackDone = true;
        });
    stm.SendState("Sarvik", 1, "kPrepSD");
    ASSERT_TRUE(entered.Wait());

    EXPECT_TRUE(StillRunningUntilOpened([&] { client.reset(); }, release))
        << "the client went while its callback ran";
    EXPECT_TRUE(callbackDone.load());
    stm.SendState("Sarvik", 2, "kRun");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1) << "a callback ran after the client was destroyed";
}

// Shared with a callback that destroys its own client and may still be returning when the test
// body ends.
struct SelfDestroying {
    std::mutex mutex;
    std::unique_ptr<ComponentClient> client;
    std::atomic<int> calls{0};
    std::promise<void> destroyed;
    Gate entered;
    Gate release;
};

TEST_F(ComponentClientConcurrencyTest, DestroyingTheClientFromInsideItsCallbackReturns) {
    auto shared = std::make_shared<SelfDestroying>();
    tdia::peer::StateManagement stm;
    {
        std::lock_guard<std::mutex> lock{shared->mutex};
        shared->client = createComponentClient(
            "Sarvik", [shared](ComponentClient&, std::uint32_t, const std::string&) {
                ++shared->calls;
                std::lock_guard<std::mutex> clientIsSet{shared->mutex};
                shared->client.reset();
                shared->destroyed.set_value();
            });
    }
    stm.SendState("Sarvik", 1, "kPrepSD");
    ASSERT_EQ(shared->destroyed.get_future().wait_for(5s), std::future_status::ready);
    stm.SendState("Sarvik", 2, "kRun");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(shared->calls.load(), 1);
}

TEST_F(ComponentClientConcurrencyTest, CallbacksNeverOverlapWhenTheStateManagerChanges) {
    Recorder sarvik;
    Gate entered;
    Gate release;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto first = std::make_unique<tdia::peer::StateManagement>("1");
    auto client = createComponentClient(
        "Sarvik",
        sarvik.Callback([&](ComponentClient&, std::uint32_t identifier, const std::string&) {
            if (++inside > 1) {
                ++overlaps;
            }
            if (identifier == 1) {
                entered.Open();
                release.Wait();
            }
            --inside;
        }));
    first->SendState("Sarvik", 1, "kRun");
    ASSERT_TRUE(entered.Wait());

    // The client moves to the second state manager while the first one's callback runs.
    tdia::peer::StateManagement second{"2"};
    second.SendState("Sarvik", 2, "kPrepSD");
    first->StopOffer();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sarvik.All().size(), 1U) << "a second callback started beside the first";
    release.Open();
    ASSERT_TRUE(sarvik.WaitFor(2));
    EXPECT_THAT(sarvik.States(), ElementsAre(Pair(1U, "kRun"), Pair(2U, "kPrepSD")));
    EXPECT_EQ(overlaps.load(), 0);
    client.reset();
    EXPECT_EQ(inside.load(), 0);
}

// The client is destroyed from inside a callback while the state of a new state manager waits
// for its turn: neither may wait for the other.
TEST_F(ComponentClientConcurrencyTest,
       DestroyingTheClientFromInsideItsCallbackWhileTheStateManagerChangesReturns) {
    auto shared = std::make_shared<SelfDestroying>();
    auto first = std::make_unique<tdia::peer::StateManagement>("1");
    {
        std::lock_guard<std::mutex> lock{shared->mutex};
        shared->client = createComponentClient(
            "Sarvik", [shared](ComponentClient&, std::uint32_t, const std::string&) {
                ++shared->calls;
                shared->entered.Open();
                shared->release.Wait();
                std::lock_guard<std::mutex> clientIsSet{shared->mutex};
                shared->client.reset();
                shared->destroyed.set_value();
            });
    }
    first->SendState("Sarvik", 1, "kRun");
    ASSERT_TRUE(shared->entered.Wait());
    tdia::peer::StateManagement second{"2"};
    second.SendState("Sarvik", 2, "kPrepSD");
    first->StopOffer();
    // Time for the client to move to the second state manager before the callback goes on.
    std::this_thread::sleep_for(50ms);
    shared->release.Open();
    ASSERT_EQ(shared->destroyed.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(shared->calls.load(), 1);
}

}  // namespace
