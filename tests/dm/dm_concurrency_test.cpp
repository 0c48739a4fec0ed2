// The Diagnostic Manager under testers that work at the same time while the application's
// handlers answer from threads of their own: every tester gets its own answers, a tester that
// leaves in the middle of a request has it cancelled without holding up the others, and a stop
// while requests wait ends every connection and drops the answers that come later.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "held_did.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "running_dm.hpp"
#include "support/doip_tester.hpp"
#include "support/joined_threads.hpp"
#include "support/wait.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tdia::test::DidPort;
using tdia::test::HeldDid;
using tdia::test::Responder;
using tdia::test::ServerPort;

constexpr std::uint16_t kEntity = 0x1010;

// 0x0101 is answered by worker threads after a pause of up to 30 ms (P2 is 20 ms, so some
// answers follow a response pending); 0x0102 is held until the test lets its answers go.
const char* const kConfig = R"({
    "doip": {"logical_address": "0x1010", "announcements": 0, "max_connections": 16},
    "uds": {"p2_ms": 20, "p2_star_ms": 5000},
    "data_identifiers": [
        {"did": "0x0101", "service": "tdia::test::WorkerDid", "instance": "1", "read": 1,
         "cancel": 2, "output": [4]},
        {"did": "0x0102", "service": "tdia::test::HeldDid", "instance": "1", "read": 1,
         "cancel": 2, "output": [4]}
    ]
})";

const Bytes kWorkerAnswer{0x62, 0x01, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};

// A data identifier whose Read calls are answered by worker threads of its own.
class WorkerDid {
  public:
    WorkerDid()
        : m_port{DidPort(
              "tdia::test::WorkerDid",
              [this](const std::uint8_t*, std::size_t, std::shared_ptr<Responder> responder) {
                  {
                      std::lock_guard<std::mutex> lock{m_mutex};
                      m_queue.push_back(std::move(responder));
                  }
                  m_wake.notify_one();
              },
              [](const std::uint8_t*, std::size_t, std::shared_ptr<Responder> responder) {
                  responder->Reply(0, {});
              })} {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            m_workers.Start([this, seed] { Work(seed); });
        }
        m_port->Offer();
    }
    ~WorkerDid() {
        m_port->Close();
        m_workers.JoinAll();
    }

  private:
    void Work(unsigned seed) {
        std::mt19937 random{seed};
        std::uniform_int_distribution<int> pause{0, 30};
        std::unique_lock<std::mutex> lock{m_mutex};
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            auto responder = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds{pause(random)});
            responder->Reply(0, {0xDE, 0xAD, 0xBE, 0xEF});
            lock.lock();
        }
    }

    std::shared_ptr<ServerPort> m_port;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Responder>> m_queue;
    bool m_stopping{false};
    tdia::test::JoinedThreads m_workers{[this] {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_stopping = true;
        }
        m_wake.notify_all();
    }};
};

// A tester of the entity; a receive gives up after 20 s, which only a fault reaches.
class Tester : public tdia::test::DoipTester {
  public:
    Tester(std::uint16_t port, std::uint16_t source)
        : DoipTester{port, source, kEntity, {/*receiveTimeoutSeconds=*/20, /*noDelay=*/false}} {}
};

class DmConcurrency : public ::testing::Test {
  protected:
    px::com::runtime::Component_singleton m_runtime{false, ""};
    WorkerDid m_worker;
    HeldDid m_held;
    tdia::test::RunningDm m_dm{tdia::dm::ParseConfig(kConfig)};
};

TEST_F(DmConcurrency, TestersAtOnceGetTheirOwnAnswersFromHandlerThreads) {
    constexpr std::size_t kTesters = 6;
    constexpr int kRounds = 20;
    std::vector<std::string> faults(kTesters);
    {
        tdia::test::JoinedThreads testers;
        for (std::size_t i = 0; i < kTesters; ++i) {
            testers.Start([this, i, &faults] {
                Tester tester{m_dm.Port(), static_cast<std::uint16_t>(0x0E00 + i)};
                if (tester.Activate() != 0x10) {
                    faults[i] = "not activated";
                    return;
                }
                for (int round = 0; round < kRounds; ++round) {
                    // A request the application answers, then one the Diagnostic Manager answers
                    // alone while the other testers' requests are with the handlers.
                    tester.Request({0x22, 0x01, 0x01});
                    if (tester.Answer() != kWorkerAnswer) {
                        faults[i] = "wrong answer to 22 01 01 in round " + std::to_string(round);
                        return;
                    }
                    tester.Request({0x3E, 0x00});
                    if (tester.Answer() != Bytes{0x7E, 0x00}) {
                        faults[i] = "wrong answer to 3E 00 in round " + std::to_string(round);
                        return;
                    }
                }
            });
        }
    }
    for (std::size_t i = 0; i < kTesters; ++i) {
        EXPECT_EQ(faults[i], "") << "tester " << i;
    }
}

TEST_F(DmConcurrency, TestersLeavingMidRequestHoldUpNoOne) {
    std::atomic<bool> steadyRunning{true};
    std::atomic<int> steadyAnswers{0};
    std::string steadyFault;
    tdia::test::JoinedThreads steady{[&] { steadyRunning = false; }};
    steady.Start([&] {
        Tester tester{m_dm.Port(), 0x0E40};
        if (tester.Activate() != 0x10) {
            steadyFault = "not activated";
            return;
        }
        while (steadyRunning) {
            tester.Request({0x22, 0x01, 0x01});
            if (tester.Answer() != kWorkerAnswer) {
                steadyFault = "wrong answer";
                return;
            }
            ++steadyAnswers;
        }
    });

    // Leavers go while their requests wait on the handler: each request is cancelled, and the
    // answers that come afterwards are dropped.
    const auto leave = [this](int count, std::uint16_t firstSource, bool answerWhileLeaving) {
        const auto callsBefore = m_held.Calls();
        std::vector<std::unique_ptr<Tester>> leavers;
        for (int i = 0; i < count; ++i) {
            leavers.push_back(
                std::make_unique<Tester>(m_dm.Port(), static_cast<std::uint16_t>(firstSource + i)));
            ASSERT_EQ(leavers.back()->Activate(), 0x10);
            leavers.back()->Request({0x22, 0x01, 0x02});
        }
        ASSERT_TRUE(tdia::test::WaitUntil(
            [&] { return m_held.Calls() == callsBefore + static_cast<std::size_t>(count); }));
        tdia::test::JoinedThreads closing;
        if (answerWhileLeaving) {
            closing.Start([this] { m_held.Answer(); });
        }
        for (auto& leaver : leavers) {
            closing.Start([&leaver] { leaver->Close(); });
        }
    };
    leave(4, 0x0E50, false);
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return m_held.Cancels() == 4; }));
    m_held.Answer();
    // Leaving while the answers come: either may be first.
    leave(4, 0x0E60, true);

    const auto before = steadyAnswers.load();
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return steadyAnswers > before + 5; }));
    steady.JoinAll();
    EXPECT_EQ(steadyFault, "");

    // A tester that comes now is served.
    Tester late{m_dm.Port(), 0x0E70};
    ASSERT_EQ(late.Activate(), 0x10);
    late.Request({0x22, 0x01, 0x01});
    EXPECT_EQ(late.Answer(), kWorkerAnswer);
}

TEST_F(DmConcurrency, AStopWhileRequestsWaitClosesEveryTesterAndDropsLaterAnswers) {
    std::vector<std::unique_ptr<Tester>> held;
    for (std::uint16_t source = 0x0E80; source < 0x0E84; ++source) {
        held.push_back(std::make_unique<Tester>(m_dm.Port(), source));
        ASSERT_EQ(held.back()->Activate(), 0x10);
        held.back()->Request({0x22, 0x01, 0x02});
    }
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return m_held.Calls() == 4; }));

    // Testers whose requests are with the workers when the stop comes.
    std::atomic<int> busyActivated{0};
    std::atomic<int> busyClosed{0};
    {
        tdia::test::JoinedThreads busy;
        for (std::uint16_t source = 0x0E90; source < 0x0E93; ++source) {
            busy.Start([&, source] {
                Tester tester{m_dm.Port(), source};
                if (tester.Activate() != 0x10) {
                    return;
                }
                ++busyActivated;
                while (tester.Request({0x22, 0x01, 0x01}) && tester.Answer()) {
                }
                busyClosed += tester.ClosedByEntity() ? 1 : 0;
            });
        }
        ASSERT_TRUE(tdia::test::WaitUntil([&] { return busyActivated == 3; }));
        m_dm.Stop();
    }
    EXPECT_EQ(busyClosed, 3);
    for (auto& tester : held) {
        EXPECT_TRUE(tester->ClosedByEntity());
    }
    // The handlers are told that their requests ended.
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return m_held.Cancels() == 4; }));
    // Their answers come after the stop, from another thread, and go nowhere.
    tdia::test::JoinedThreads late;
    late.Start([this] { m_held.Answer(); });
}

}  // namespace
