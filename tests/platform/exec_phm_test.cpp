/*
 * Checks that application states and supervision checkpoints become service-manager notifications
 * on the socket that NOTIFY_SOCKET names, and that the reports are also logged. The fixture binds
 * a socket in a temporary directory and points NOTIFY_SOCKET at it before any client is built.
 * Each test then reads the datagrams back, in order, through NextNotification, and inspects the
 * captured log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ara/exec/application_client.h"
#include "ara/log/capture.h"
#include "ara/phm/supervision.h"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ServiceManagerTest : public ::testing::Test {
  protected:
    // m_socket is built from m_dir's path, so m_dir must stay declared before m_socket. The
    // variable is set here so that every client created in a test body finds the socket.
    ServiceManagerTest() : m_socket{m_dir.Path() + "/notify"} {
        ::setenv("NOTIFY_SOCKET", m_socket.Path().c_str(), 1);
    }
    // Unsetting it keeps later tests in the process from sending to a socket whose directory is
    // gone.
    ~ServiceManagerTest() override { ::unsetenv("NOTIFY_SOCKET"); }

    std::string NextNotification() {
        const auto notification = m_socket.Receive(2s);
        return notification ? notification->text : std::string{"<none>"};
    }

    tdia::test::TempDir m_dir;
    tdia::test::NotifySocket m_socket;
    ara::log::LogCapture m_capture;
};

TEST_F(ServiceManagerTest, StatesBecomeReadinessAndStopping) {
    ara::exec::ApplicationClient client;
    client.ReportApplicationState(ara::exec::ApplicationState::kRunning);
    EXPECT_EQ(NextNotification(), "READY=1");
    client.ReportApplicationState(ara::exec::ApplicationState::kTerminating);
    EXPECT_EQ(NextNotification(), "STOPPING=1");

    const auto messages = m_capture.Messages();
    // One log message per reported state, in the order the states were reported.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_THAT(messages[0].Text(), HasSubstr("kRunning"));
    EXPECT_THAT(messages[1].Text(), HasSubstr("kTerminating"));
}

TEST_F(ServiceManagerTest, EveryCheckpointIsAWatchdogPing) {
    ara::phm::Phm_client client{"Sarvik"};
    ara::phm::SupervisionEntity entity{client};
    // Two checkpoints must give two separate pings; they are not merged into one.
    entity.CheckpointReached(2500, 2500);
    entity.CheckpointReached(2500, 2500);
    EXPECT_EQ(NextNotification(), "WATCHDOG=1");
    EXPECT_EQ(NextNotification(), "WATCHDOG=1");
    // A 0ms timeout only looks at what is already captured, so the line must be logged by the time
    // CheckpointReached returns.
    EXPECT_TRUE(m_capture.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.Text() == "SupervisionEntity: checkpoint reached Sarvik 2500 2500";
        },
        0ms));
}

// With no socket named, the reports still reach the log.
TEST(ServiceManager, WithoutANotificationSocketReportsOnlyLog) {
    ::unsetenv("NOTIFY_SOCKET");
    ara::log::LogCapture capture;
    ara::exec::ApplicationClient client;
    client.ReportApplicationState(ara::exec::ApplicationState::kRunning);
    ara::phm::Phm_client phm{"Sarvik"};
    ara::phm::SupervisionEntity{phm}.CheckpointReached(1, 2);
    EXPECT_EQ(capture.Messages().size(), 3U);
}

}  // namespace
