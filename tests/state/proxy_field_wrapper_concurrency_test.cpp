// The field-access template when threads run at once: destruction while the owner is called back,
// a loss reported while a value is handled, readers and fetchers beside the reports, and a
// Cancel from another thread that ends a running fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "proxy_field_wrapper_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using namespace tdia::test::proxy_field_wrapper;

TEST_F(ConnectedWrapperTest, ConcurrentDestructionWaitsForTheCallbackThatRuns) {
    m_owner.Hold(ObdReport(1));
    m_peer.Report(ObdReport(1));
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    std::atomic<bool> destroyed{false};
    std::thread destroyer{[&] {
        m_wrapper.reset();
        destroyed = true;
    }};
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load()) << "the wrapper went while its owner was being called back";
    m_owner.Release();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// A value that reached the owner after the loss would undo it: the owner would take a service
// that has gone for present, and not hear of it again when it returns with the same value.
TEST_F(ConnectedWrapperTest, ALossIsReportedOnlyAfterTheValueBeingHandled) {
    m_owner.Hold(ObdReport(1));
    m_peer.Report(ObdReport(1));
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    m_peer.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNoInstance));
    // The search has seen the loss while the value's call waits at the gate; the owner must not
    // hear of the loss before that call has returned.
    EXPECT_FALSE(m_owner.WaitForCalls(3, 200ms)) << "the loss overtook the value being handled";
    m_owner.Release();
    ASSERT_TRUE(m_owner.WaitForCalls(3));
    EXPECT_THAT(m_owner.Calls(),
                ElementsAre(Call{true, ObdReport(0)}, Call{true, ObdReport(1)}, Call{false, {}}));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
}

TEST_F(ConnectedWrapperTest, ParallelReadsAndFetchesSeeOnlyWholeReportedValues) {
    // After the first value, every reported value is one record whose two data bytes are equal.
    const auto report = [](std::uint8_t n) {
        return DiagnosticRecords{tdia::test::Diagnostic(0, std::vector<std::uint8_t>{n, n})};
    };
    const auto whole = [](const DiagnosticRecords& value) {
        return value == ObdReport(0) ||
               (value.size() == 1 && value[0].data && value[0].data->size() == 2 &&
                (*value[0].data)[0] == (*value[0].data)[1]);
    };
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::thread reader{[&] {
        while (!done) {
            if (!whole(ValueOf(*m_wrapper))) {
                ++broken;
            }
        }
    }};
    std::thread fetcher{[&] {
        while (!done) {
            if (!m_wrapper->UpdateField()) {
                ++broken;
            }
        }
    }};
    for (std::uint8_t n = 1; n <= 200; ++n) {
        m_peer.Report(report(n));
    }
    const bool last = m_owner.WaitForLatest(report(200));
    done = true;
    reader.join();
    fetcher.join();
    ASSERT_TRUE(last);
    EXPECT_EQ(broken.load(), 0);
    for (const auto& call : m_owner.Calls()) {
        EXPECT_TRUE(call.first && whole(call.second));
    }
    // The last report is the field's value: a fetch now answers it.
    EXPECT_TRUE(m_wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*m_wrapper), report(200));
}

TEST_F(UnansweredFetchTest, ACancelDuringTheWaitEndsItBeforeTheTimeOut) {
    auto fetch = std::async(std::launch::async, [this] { return m_wrapper->UpdateField(); });
    ASSERT_TRUE(m_peer.WaitForGets(2));
    m_wrapper->CancelUpdateField();
    EXPECT_FALSE(fetch.get());
    // Only the cancel is reported: the wait ended before its 2000th pass.
    EXPECT_THAT(WrapperLines(), ElementsAre(kCancelled));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
}

}  // namespace
