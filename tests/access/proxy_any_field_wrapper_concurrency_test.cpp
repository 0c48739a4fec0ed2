// The any-instance field template while handlers run at the same time: instances withdrawn while
// a callback holds the wrapper, and the wrapper destroyed while instances keep reporting. A
// deadlock ends the test process with a report.
#include <atomic>
#include <thread>

#include "any_field_support.hpp"
#include "support/bounded.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::AnyFieldWrapperTest;
using tdia::test::FinishesOrAbort;
using tdia::test::NamedStatus;

TEST_F(AnyFieldWrapperTest, ConcurrentWithdrawalOfAnInstanceWhoseNotificationIsHeldInTheCallback) {
    Offer("A");
    Offer("B");
    Start();
    ASSERT_TRUE(m_owner.WaitLatest({"A", "B"}));

    m_owner.Hold("A2");
    Conversation("A").SetStatus(NamedStatus("A2"));
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return m_owner.HoldingNow(); }));
    // The search handler now waits for the lock that A's own handler holds.
    Conversation("A").Withdraw();
    m_owner.Release();
    FinishesOrAbort([&] { EXPECT_TRUE(m_owner.WaitLatest({"B"})); }, "the withdrawal");
    FinishesOrAbort([&] { m_wrapper.reset(); }, "the destruction");
}

// A's notification waits for the lock while another instance's callback holds it, and A is
// withdrawn meanwhile: the search handler and A's handler then compete for the lock. Whichever
// wins, A goes without waiting for its own handler under the lock. Repeated, so that both orders
// come up.
TEST_F(AnyFieldWrapperTest, ConcurrentWithdrawalOfAnInstanceWhoseNotificationWaitsForTheLock) {
    Offer("A");
    Offer("B");
    std::string lastB = "B";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A wrapper and an owner of their own per round, so that the hold is fresh.
        tdia::test::StatusOwner owner;
        m_wrapper = std::make_unique<tdia::test::StatusWrapper>(
            owner.Callback(), px::com::Event_cache_update_policy::kLastN, 1U);
        ASSERT_TRUE(owner.WaitLatest({"A", lastB}));

        lastB = "B" + std::to_string(round);
        owner.Hold(lastB);
        Conversation("B").SetStatus(NamedStatus(lastB));
        ASSERT_TRUE(tdia::test::WaitUntil([&] { return owner.HoldingNow(); }));
        Conversation("A").SetStatus(NamedStatus("A" + std::to_string(round)));
        Conversation("A").Withdraw();
        // Gives A's notification and the search handler the time to queue up behind the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        owner.Release();
        FinishesOrAbort([&] { EXPECT_TRUE(owner.WaitLatest({lastB})); }, "the withdrawal");
        FinishesOrAbort([&] { m_wrapper.reset(); }, "the destruction");

        Conversation("A").SetStatus(NamedStatus("A"));
        Conversation("A").Offer();
    }
}

TEST_F(AnyFieldWrapperTest, ConcurrentDestructionWaitsForAHeldCallbackAndEndsEveryHandler) {
    Offer("A");
    Offer("B");
    Offer("C");
    Start();
    ASSERT_TRUE(m_owner.WaitLatest({"A", "B", "C"}));

    // Two instances keep reporting while the wrapper goes, and one of them comes and goes too.
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (const char* name : {"B", "C"}) {
        reporters.emplace_back([&, name] {
            for (int n = 0; !stop; ++n) {
                Conversation(name).SetStatus(NamedStatus(name + std::to_string(n)));
            }
        });
    }
    reporters.emplace_back([&] {
        while (!stop) {
            Conversation("C").Withdraw();
            Conversation("C").Offer();
        }
    });
    m_owner.Hold("A-held");
    Conversation("A").SetStatus(NamedStatus("A-held"));
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return m_owner.HoldingNow(); }));

    EXPECT_TRUE(tdia::test::StillRunningUntilOpened(
        [&] { FinishesOrAbort([&] { m_wrapper.reset(); }, "the destruction"); },
        m_owner.HoldGate()))
        << "the wrapper went while its owner was being called back";
    const auto calls = m_owner.Calls().size();
    stop = true;
    for (auto& reporter : reporters) {
        reporter.join();
    }
    EXPECT_EQ(m_owner.Calls().size(), calls) << "the owner was called after the destruction";
}

}  // namespace
