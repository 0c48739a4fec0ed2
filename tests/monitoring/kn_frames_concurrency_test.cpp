// The broadcast frame's shared state under load: event-memory counts, losses of the service and
// prepare-for-shutdown requests arriving on their own threads while the sender sends, and
// teardown while all of that goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kn_frames_support.hpp"
#include "peer/state_management.hpp"
#include "state/prepare_for_shutdown.hpp"

namespace {

using namespace std::chrono_literals;
using tavri::prepare_for_shutdown::IPrepForShutdownReceiver;
using tavri::prepare_for_shutdown::PrepareForShutdown;

// Runs the body over and over on a thread of its own, with the number of the pass, until the
// object goes.
class Repeating {
  public:
    explicit Repeating(std::function<void(std::uint32_t)> body)
        : m_thread{[this, body = std::move(body)] {
              for (std::uint32_t pass = 0; !m_stop; ++pass) {
                  body(pass);
              }
          }} {}
    ~Repeating() {
        m_stop = true;
        m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class KnFramesConcurrencyTest : public tdia::test::KnFramesNetworkTest {
  protected:
    KnFramesConcurrencyTest() {
        px::com::runtime::Peer_process::Scope scope{m_stateProcess};
        m_stateManagement = std::make_unique<tdia::peer::StateManagement>();
    }
    ~KnFramesConcurrencyTest() override {
        m_manager.reset();
        m_stateManagement.reset();
    }

    px::com::runtime::Peer_process m_stateProcess;
    std::unique_ptr<tdia::peer::StateManagement> m_stateManagement;
};

TEST_F(KnFramesConcurrencyTest, FramesStayWholeWhileCountsLossesAndStatesArriveConcurrently) {
    OfferEventMemory(0);
    BuildNetwork(tdia::test::kAdaptive);
    StartManager();
    PrepareForShutdown prepareForShutdown{{*m_manager}};
    {
        Repeating counts{[this](std::uint32_t pass) {
            m_eventMemory->SetNumberOfStoredEventEntries(pass % 3);
            std::this_thread::sleep_for(1ms);
        }};
        Repeating availability{[this](std::uint32_t pass) {
            if (pass % 2 == 0) {
                m_eventMemory->Withdraw();
            } else {
                m_eventMemory->Offer();
            }
            std::this_thread::sleep_for(20ms);
        }};
        Repeating states{[this](std::uint32_t pass) {
            m_stateManagement->SendState("Sarvik", pass, pass % 2 == 0 ? "kPrepSD" : "kRun");
            std::this_thread::sleep_for(3ms);
        }};
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            if (const auto frame = m_receiver->Receive(100ms)) {
                EXPECT_TRUE(
                    tdia::test::IsFrameOf(*frame, m_partition, tdia::test::kFirstSourcePort));
            }
        }
    }
    // Once things settle, the frames follow the last word of each service.
    m_eventMemory->Offer();
    m_eventMemory->SetNumberOfStoredEventEntries(5);
    m_stateManagement->SendState("Sarvik", 100000, "kRun");
    EXPECT_TRUE(WaitForDtcByte(tdia::test::kDtcStored));
}

TEST_F(KnFramesConcurrencyTest, TheManagerGoesWhileCountsArriveAndTheSenderSends) {
    OfferEventMemory(1);
    BuildNetwork(tdia::test::kJava);
    Repeating counts{[this](std::uint32_t pass) {
        m_eventMemory->SetNumberOfStoredEventEntries(pass % 2);
        std::this_thread::sleep_for(1ms);
    }};
    for (int round = 0; round < 4; ++round) {
        StartManager();
        ASSERT_TRUE(NextDtcByte());
        m_manager.reset();
        m_receiver->Drain();
    }
}

// Records how often it was told, and fails loudly when told after it has gone.
class CountingReceiver : public IPrepForShutdownReceiver {
  public:
    ~CountingReceiver() override { m_alive = false; }
    void updatePrepForShutdown(bool /*prepForShutdown*/) override {
        EXPECT_TRUE(m_alive.load());
        m_calls.fetch_add(1);
    }
    int Calls() const { return m_calls.load(); }

  private:
    std::atomic<bool> m_alive{true};
    std::atomic<int> m_calls{0};
};

TEST(PrepareForShutdownConcurrencyTest, NoStateReachesAReceiverOnceTheRegistrationHasEnded) {
    px::com::runtime::Component_singleton runtime{false, ""};
    px::com::runtime::Peer_process stateProcess;
    std::unique_ptr<tdia::peer::StateManagement> stateManagement;
    {
        px::com::runtime::Peer_process::Scope scope{stateProcess};
        stateManagement = std::make_unique<tdia::peer::StateManagement>();
    }
    {
        Repeating states{[&](std::uint32_t pass) {
            stateManagement->SendState("Sarvik", pass, pass % 2 == 0 ? "kPrepSD" : "kRun");
            std::this_thread::sleep_for(1ms);
        }};
        for (int round = 0; round < 20; ++round) {
            // The receivers go right after the registration: a late state would reach freed
            // memory.
            CountingReceiver first;
            CountingReceiver second;
            PrepareForShutdown prepareForShutdown{{first, second}};
            ASSERT_TRUE(tdia::test::WaitUntil([&] { return second.Calls() > 0; }));
        }
    }
    stateManagement.reset();
}

}  // namespace
