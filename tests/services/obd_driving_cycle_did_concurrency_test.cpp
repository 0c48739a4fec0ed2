// Data identifier 0x0261 read by many callers at once while reports arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "obd_driving_cycle_did_fixture.hpp"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "state/obd_reports.hpp"

namespace {

using tdia::test::Diagnostic;
using tdia::test::ObdReport;
using ::testing::ElementsAre;
namespace obd = tdia::test::obd;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::obd_driving_cycle_did;

TEST_F(ObdDrivingCycleDidTest, ParallelReadsAnswerOneWholeByteWhileReportsArrive) {
    m_peer.Offer();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (!done) {
                const auto reply = tdia::test::ReadRaw<Interface>();
                if (reply.code != reply_code::kOk ||
                    (reply.payload != Bytes{0x00} && reply.payload != Bytes{0x01})) {
                    ++wrong;
                }
            }
        });
    }
    for (std::uint8_t round = 0; round < 50; ++round) {
        m_peer.Report(ObdReport(static_cast<std::uint8_t>(round % 2)));
    }
    Deliver({Diagnostic(0, Bytes{0x07, 0x00})}, obd::Size(2));
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_THAT(ReadNow(), ElementsAre(0x00));
}

}  // namespace
