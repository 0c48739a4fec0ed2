// Notifications to the service manager: the datagram reaches the socket that NOTIFY_SOCKET names,
// in the file system or in the abstract namespace, and a socket nobody reads never holds up the
// sender.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service_manager.h"
#include "support/process.hpp"

namespace {

// A datagram socket bound to a name ("/path" or "@abstract"), read without waiting.
class Receiver {
  public:
    explicit Receiver(const std::string& name) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~Receiver() { ::close(m_fd); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool Bound() const { return m_bound; }
    // The next datagram, or an empty text when none is waiting.
    std::string Next() const {
        char buffer[256];
        const auto size = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string{};
    }

  private:
    int m_fd{-1};
    bool m_bound{false};
};

class NotifyTest : public ::testing::Test {
  protected:
    ~NotifyTest() override { ::unsetenv("NOTIFY_SOCKET"); }
    static void Use(const std::string& name) { ::setenv("NOTIFY_SOCKET", name.c_str(), 1); }

    tdia::test::TempDir m_dir;
};

TEST_F(NotifyTest, ReachesASocketInTheFileSystem) {
    const auto path = m_dir.Path() + "/notify";
    Receiver receiver{path};
    ASSERT_TRUE(receiver.Bound());
    Use(path);
    EXPECT_TRUE(platform::NotifyServiceManager("READY=1"));
    EXPECT_TRUE(platform::NotifyServiceManager("WATCHDOG=1"));
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "WATCHDOG=1");
}

TEST_F(NotifyTest, ReachesASocketInTheAbstractNamespace) {
    const auto name = "@tdia-notify-test-" + std::to_string(::getpid());
    Receiver receiver{name};
    ASSERT_TRUE(receiver.Bound());
    Use(name);
    EXPECT_TRUE(platform::NotifyServiceManager("STOPPING=1"));
    EXPECT_EQ(receiver.Next(), "STOPPING=1");
}

TEST_F(NotifyTest, SendsNothingWithoutAUsableSocketName) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::NotifyServiceManager("READY=1"));
    const std::string names[] = {"", "relative/path", "@", "/", std::string(200, '/')};
    for (const auto& name : names) {
        Use(name);
        EXPECT_FALSE(platform::NotifyServiceManager("READY=1")) << name;
    }
    Use(m_dir.Path() + "/nobody-listens");
    EXPECT_FALSE(platform::NotifyServiceManager("READY=1"));
}

TEST_F(NotifyTest, ASocketNobodyReadsLosesNotificationsInsteadOfBlocking) {
    const auto path = m_dir.Path() + "/full";
    Receiver receiver{path};
    ASSERT_TRUE(receiver.Bound());
    Use(path);
    // Far more than the socket's queue holds; a blocking send would never return.
    int lost = 0;
    for (int sent = 0; sent < 5000; ++sent) {
        lost += platform::NotifyServiceManager("WATCHDOG=1") ? 0 : 1;
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(receiver.Next(), "WATCHDOG=1");
}

}  // namespace
