// The immobilizer manager when threads run at once: readers while the VIN changes, and managers
// destroyed while the service keeps sending VINs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "immobilizer_mgr_fixture.hpp"
#include "support/wait.hpp"

namespace {

using ::testing::ElementsAre;
using namespace tdia::test::immobilizer_mgr;

// Readers on other threads while the VIN changes between three VINs of different lengths: each
// answer is one of them whole.
TEST_F(ImmobilizerMgrTest, ParallelReadersNeverSeeATornVin) {
    const std::vector<std::string> vins{kVin17, "ABCDEFGHIJKLMNOPQRST", "ABCDE"};
    const auto manager = Connected();
    DeliverVin(vins.back());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reading{0};
    constexpr int kReaders = 4;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&] {
            for (bool first = true; first || !done; first = false) {
                const auto text = VinTextOf(*manager);
                const auto bytes = VinBytesOf(*manager);
                const bool wholeText =
                    text && std::find(vins.begin(), vins.end(), *text) != vins.end();
                const bool wholeBytes =
                    bytes && std::any_of(vins.begin(), vins.end(), [&](const std::string& vin) {
                        return *bytes == OverFF(vin);
                    });
                if (!wholeText || !wholeBytes) {
                    ++torn;
                }
                if (first) {
                    ++reading;
                }
            }
        });
    }
    // The VIN changes while every reader reads, however late a loaded machine starts them.
    const bool allReading = tdia::test::WaitUntil([&] { return reading == kReaders; });
    if (allReading) {
        for (int round = 0; round < 60; ++round) {
            m_peer->SetInfo(
                tdia::test::VinReport(vins[static_cast<std::size_t>(round) % vins.size()]));
        }
        DeliverVin(vins.front());
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    ASSERT_TRUE(allReading) << "the readers never started";
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(VinTextOf(*manager), vins.front());
}

// Managers destroyed while the service sends one VIN after the other: once the source's
// withdrawal begins, no handler of the manager runs any more, so none reaches the source or the
// VIN while they go.
TEST_F(ImmobilizerMgrTest, ConcurrentNotificationsDuringDestructionReachNothingThatIsGone) {
    m_peer.Offer();
    std::atomic<bool> sending{true};
    std::thread sender{[&] {
        for (std::uint32_t count = 0; sending; ++count) {
            m_peer->SetInfo(tdia::test::VinReport("VIN" + std::to_string(count)));
        }
    }};
    for (int round = 0; round < 10; ++round) {
        m_log.Clear();
        auto manager = std::make_unique<ImmobilizerMgr>();
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kSourceBuilt));
        manager.reset();

        std::vector<std::string> afterWithdrawal;
        bool withdrawn = false;
        for (const auto& message : m_log.Messages()) {
            const auto text = message.Text();
            if (message.context == "PXCM") {
                withdrawn |= text.find("\"withdrawn\"") != std::string::npos &&
                             text.find(Vin::service_id) != std::string::npos;
            } else if (withdrawn) {
                afterWithdrawal.push_back(text);
            }
        }
        EXPECT_TRUE(withdrawn);
        EXPECT_THAT(afterWithdrawal, ElementsAre("DataIdentifier_VIN: DESTRUCTOR"));
        EXPECT_EQ(SourcesOffered(), 0U);
    }
    sending = false;
    sender.join();
}

}  // namespace
