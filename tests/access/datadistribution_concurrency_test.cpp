// The data-distribution client while several threads use it at once: registrations during the
// refresh of every item, and destruction while the service keeps changing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "support/data_distribution_setup.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::Bytes;
using Reader = tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;
using Client = tdia::test::Datadistribution_proxy_impl;

constexpr std::uint64_t kFirstDid = 0x1000;
constexpr std::size_t kDids = 40;

std::uint64_t DidAt(std::size_t index) {
    return kFirstDid + index;
}

// Each DID in one of four namespaces.
std::vector<std::uint64_t> Mapping() {
    std::vector<std::uint64_t> mapping;
    for (std::size_t index = 0; index < kDids; ++index) {
        mapping.push_back(index % 4 + 1);
        mapping.push_back(DidAt(index));
    }
    return mapping;
}

Bytes ValueOf(std::uint64_t did, std::uint8_t round) {
    return {static_cast<std::uint8_t>(did >> 8), static_cast<std::uint8_t>(did), round};
}

class DataDistributionConcurrencyTest : public ::testing::Test {
  protected:
    void SetValues(std::uint8_t round) {
        for (std::size_t index = 0; index < kDids; ++index) {
            m_peer->SetValue(DidAt(index), ValueOf(DidAt(index), round));
        }
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MappingStore m_store{Mapping()};
    Reader m_reader;
    tdia::test::DataDistributionPeer m_peer{false};
};

TEST_F(DataDistributionConcurrencyTest, RegistrationsDuringTheRefreshOfEveryItemEachGetTheBytes) {
    SetValues(1);
    tdia::test::ListenerCalls calls;
    Client client{m_reader};
    // Half of the DIDs before the service is there: their first reads fail.
    for (std::size_t index = 0; index < kDids / 2; ++index) {
        ASSERT_TRUE(client.addListenerForDIDUpdate(DidAt(index), calls.Listener(0)));
    }
    // The service comes, which reads every item, while two threads register the other half
    // and new hashes of every namespace read the registered ones again.
    std::vector<std::thread> registering;
    std::atomic<int> refused{0};
    for (std::size_t thread = 0; thread < 2; ++thread) {
        registering.emplace_back([&, thread] {
            for (std::size_t index = kDids / 2 + thread; index < kDids; index += 2) {
                if (!client.addListenerForDIDUpdate(DidAt(index), calls.Listener(0))) {
                    ++refused;
                }
            }
        });
    }
    m_peer->Offer();
    for (std::uint64_t hash = 1; hash <= 5; ++hash) {
        m_peer->SetHashes({{0xFFFFFFFF, hash}});
    }
    for (auto& thread : registering) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 0);

    // Every listener ends with its DID's bytes, and the buffers hold them.
    const auto lastBytes = [&] {
        std::map<std::uint64_t, Bytes> last;
        for (const auto& call : calls.Calls()) {
            last[call.did] = call.bytes;
        }
        return last;
    };
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return lastBytes().size() == kDids; },
                                      std::chrono::seconds{30}));
    const auto last = lastBytes();
    for (std::size_t index = 0; index < kDids; ++index) {
        const auto did = DidAt(index);
        ASSERT_EQ(last.count(did), 1U) << did;
        EXPECT_EQ(last.at(did), ValueOf(did, 1)) << did;
        Bytes buffered;
        EXPECT_TRUE(client.readData(did, buffered)) << did;
        EXPECT_EQ(buffered, ValueOf(did, 1)) << did;
    }
}

TEST_F(DataDistributionConcurrencyTest, DestructionWhileTheServiceKeepsChangingReachesNothingGone) {
    SetValues(0);
    m_peer->Offer();
    std::atomic<bool> changing{true};
    std::thread service{[&] {
        for (std::uint8_t round = 1; changing; ++round) {
            SetValues(round);
            m_peer->SetHashes({{1, round}, {0xFFFFFFFF, round}, {2, round}});
        }
    }};
    for (int round = 0; round < 5; ++round) {
        tdia::test::ListenerCalls calls;
        auto client = std::make_unique<Client>(m_reader);
        for (std::size_t index = 0; index < 8; ++index) {
            ASSERT_TRUE(client->addListenerForDIDUpdate(DidAt(index), calls.Listener(0)));
        }
        ASSERT_FALSE(calls.WaitFor(1).empty());
        // Its worker, its handlers and its waits end here; the listeners go right after.
        client.reset();
    }
    changing = false;
    service.join();
}

}  // namespace
