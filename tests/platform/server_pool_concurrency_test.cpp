// The server threads against their own contract, with socket pairs for connections: every byte
// that arrives is read (edge-triggered: a watcher reads until the socket is empty), and a watcher
// that does not return holds its own thread alone.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server_pool.h"
#include "support/raw_peer.hpp"

namespace {

using namespace std::chrono_literals;
using px::com::binding::internal::ServerPool;

// Both ends of a local stream socket pair; the pool watches `served`.
struct Pair {
    int served{-1};
    int client{-1};
    std::uint64_t key{0};
    Pair() {
        std::array<int, 2> ends{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) ==
            0) {
            served = ends[0];
            client = ends[1];
        }
    }
    ~Pair() {
        for (const int end : {served, client}) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Takes each byte that arrives and answers it with the same byte, after `Hold` returns.
class Echo : public ServerPool::Watcher {
  public:
    explicit Echo(int descriptor) : m_descriptor{descriptor} {}

    void OnReadable() override {
        std::uint8_t byte = 0;
        while (::recv(m_descriptor, &byte, 1, MSG_DONTWAIT) == 1) {
            Hold();
            ++m_answered;
            if (::send(m_descriptor, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
                m_failed = true;
            }
        }
    }
    void OnWritable() override {}

    std::uint64_t Answered() const noexcept { return m_answered.load(); }
    bool Failed() const noexcept { return m_failed.load(); }

  protected:
    virtual void Hold() {}

  private:
    const int m_descriptor;
    std::atomic<std::uint64_t> m_answered{0};
    std::atomic<bool> m_failed{false};
};

// Answers only once every other connection has been answered twice more: a connection whose
// bytes wait behind this thread makes it give up, after a time no healthy pool comes near.
class Holder : public Echo {
  public:
    Holder(int descriptor, const std::vector<std::shared_ptr<Echo>>& others)
        : Echo{descriptor}, m_others{others} {}

    std::uint64_t GaveUp() const noexcept { return m_gaveUp.load(); }

  protected:
    void Hold() override {
        std::vector<std::uint64_t> before;
        for (const auto& other : m_others) {
            before.push_back(other->Answered());
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            bool moved = true;
            for (std::size_t index = 0; index < m_others.size(); ++index) {
                moved = moved && m_others[index]->Answered() >= before[index] + 2;
            }
            if (moved) {
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ++m_gaveUp;
                return;
            }
            std::this_thread::sleep_for(50us);
        }
    }

  private:
    const std::vector<std::shared_ptr<Echo>>& m_others;
    std::atomic<std::uint64_t> m_gaveUp{0};
};

// Sends a byte and waits for it to come back, `times` times or until `stop`; false when an
// answer did not come within 10 s.
bool PingPong(int descriptor, std::uint64_t times, const std::atomic<bool>& stop) {
    for (std::uint64_t round = 0; round < times && !stop.load(); ++round) {
        const std::uint8_t sent = static_cast<std::uint8_t>(round);
        if (::send(descriptor, &sent, 1, MSG_NOSIGNAL) != 1) {
            return false;
        }
        std::uint8_t back = 0;
        if (!tdia::test::Readable(descriptor, 10s) || ::recv(descriptor, &back, 1, 0) != 1 ||
            back != sent) {
            return false;
        }
    }
    return true;
}

// Two threads of four are held by handlers that wait for every other connection to be answered:
// each request of the other connections must reach one of the two free threads, including one
// that arrived while its connection's home thread was on its way back to wait and that this
// thread then found behind a held handler's request.
TEST(ServerPoolConcurrencyTest, HeldHandlersHoldUpNoOtherConnection) {
    constexpr std::size_t kFree = 6;
    constexpr std::size_t kHeld = 2;
    constexpr std::uint64_t kHeldRequests = 200;
    ServerPool pool{4, 4};

    std::vector<std::unique_ptr<Pair>> freePairs;
    std::vector<std::shared_ptr<Echo>> echoes;
    std::vector<std::unique_ptr<Pair>> heldPairs;
    std::vector<std::shared_ptr<Holder>> holders;
    const auto watch = [&](Pair& pair, const std::shared_ptr<ServerPool::Watcher>& watcher) {
        pair.key = pool.Watch(pair.served, watcher, false);
        ASSERT_NE(pair.key, 0U) << std::strerror(errno);
    };
    // Homes go round the threads (0 1 2 3 0 1 2 3): threads 2 and 3 are home to a held connection
    // and a free one each.
    for (std::size_t index = 0; index < kFree + kHeld; ++index) {
        auto pair = std::make_unique<Pair>();
        ASSERT_GE(pair->served, 0);
        if (index == 3 || index == 6) {
            auto holder = std::make_shared<Holder>(pair->served, echoes);
            watch(*pair, holder);
            holders.push_back(holder);
            heldPairs.push_back(std::move(pair));
        } else {
            auto echo = std::make_shared<Echo>(pair->served);
            watch(*pair, echo);
            echoes.push_back(echo);
            freePairs.push_back(std::move(pair));
        }
    }
    ASSERT_EQ(echoes.size(), kFree);
    ASSERT_EQ(holders.size(), kHeld);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::atomic<std::size_t> lost{0};
    for (const auto& pair : freePairs) {
        clients.emplace_back([&, descriptor = pair->client] {
            if (!PingPong(descriptor, UINT64_MAX, stop)) {
                ++lost;
            }
        });
    }
    std::vector<std::thread> holding;
    const std::atomic<bool> never{false};
    for (const auto& pair : heldPairs) {
        holding.emplace_back([&, descriptor = pair->client] {
            if (!PingPong(descriptor, kHeldRequests, never)) {
                ++lost;
            }
        });
    }
    for (auto& thread : holding) {
        thread.join();
    }
    stop.store(true);
    for (auto& thread : clients) {
        thread.join();
    }

    EXPECT_EQ(lost.load(), 0U) << "an answer did not come within 10 s";
    for (const auto& holder : holders) {
        EXPECT_EQ(holder->Answered(), kHeldRequests);
        EXPECT_EQ(holder->GaveUp(), 0U) << "a connection waited behind a held handler";
    }
    for (const auto& echo : echoes) {
        EXPECT_GE(echo->Answered(), 2 * kHeldRequests);
        EXPECT_FALSE(echo->Failed());
    }
    for (const auto* pairs : {&freePairs, &heldPairs}) {
        for (const auto& pair : *pairs) {
            pool.Forget(pair->key, pair->served);
        }
    }
}

}  // namespace
