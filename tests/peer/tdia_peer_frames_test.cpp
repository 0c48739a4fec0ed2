// tdia-peer watch frame against datagrams of the test's own and the real binary's frames, on a
// link between two network namespaces: the node of partition "AO" (eth0.3 with its source
// address) and the in-vehicle side (eth0), where the tool listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::ChildProcess;
using tdia::test::FrameNetwork;
using tdia::test::NetworkNamespace;

// The vehicle network's values for partition "AO", written out here.
constexpr const char* kInterface = "eth0.3";
constexpr const char* kSource = "fd53:7a1e:5c00:3::10";
constexpr std::uint16_t kSourcePort = 49152;

// A sender of datagrams of the test's choosing, as the node would send them: bound to the
// node's interface, from its address and first port, to the group and port, hop limit 255.
class DatagramSender {
  public:
    explicit DatagramSender(const NetworkNamespace& node)
        : m_fd{[&] {
              NetworkNamespace::Scope inside{node};
              return ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
          }()} {
        if (m_fd < 0) {
            throw std::system_error(errno, std::generic_category(), "sender socket");
        }
        const int hops = 255;
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(kSourcePort);
        ::inet_pton(AF_INET6, kSource, &local.sin6_addr);
        if (::setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, kInterface, sizeof "eth0.3") != 0 ||
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
            ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::system_error(errno, std::generic_category(), "sender set-up");
        }
    }
    ~DatagramSender() { ::close(m_fd); }
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    void Send(const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in6 group{};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(42557);
        ::inet_pton(AF_INET6, "ff14::5", &group.sin6_addr);
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(bytes.size()))
            << std::strerror(errno);
    }

  private:
    int m_fd;
};

// The gap to the previous frame depends on the machine: written as N.
std::string WithoutGaps(const std::string& text) {
    static const std::regex kGap{"\\d+\\.\\d ms after the previous"};
    static const std::regex kJsonGap{"\"gapMs\":[0-9.e+-]+"};
    return std::regex_replace(std::regex_replace(text, kGap, "N ms after the previous"), kJsonGap,
                              "\"gapMs\":N");
}

class FrameWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        m_network = std::make_unique<FrameNetwork>(kInterface, kSource);
    }

    // The tool on the in-vehicle side of the link, listening on its end.
    std::unique_ptr<ChildProcess> Watch(std::vector<std::string> arguments) const {
        NetworkNamespace::Scope inside{m_network->receiver};
        arguments.insert(arguments.end(), {"watch", "frame", "AO", "--interface", "eth0"});
        return std::make_unique<ChildProcess>(TDIA_PEER_BINARY,
                                              std::map<std::string, std::string>{}, arguments);
    }

    static void WaitListening(const ChildProcess& watch) {
        ASSERT_TRUE(watch.WaitForStderr(
            "tdia-peer: listening for the frames of AO at [ff14::5]:42557 on eth0\n", 30s))
            << watch.Stderr();
    }

    tdia::test::TempDir m_dir;
    std::unique_ptr<FrameNetwork> m_network;
};

// Each datagram decoded by name, as text and as JSON, and how it differs from what a partition
// sends.
TEST_F(FrameWatchTest, DecodesEachDatagramByName) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::string text;
        std::string json;
    };
    const std::string from = " from [fd53:7a1e:5c00:3::10]:49152, hop limit 255";
    const std::string origin =
        R"("source":"fd53:7a1e:5c00:3::10","sourcePort":49152,"hopLimit":255)";
    std::vector<Row> rows{
        {{0x51, 0x06, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00},
         "AO frame, knId 0x51060c00, dtcStored false: 51 06 0c 00 00 00 00 08 10 00 00 00 00 00 "
         "00 00" +
             from,
         R"({"partition":"AO","knId":"0x51060c00","dtcStored":false,)"
         R"("bytes":"51 06 0c 00 00 00 00 08 10 00 00 00 00 00 00 00",)" +
             origin + R"(,"unexpected":[]})"},
        {{0x51, 0x07, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x80},
         "JO frame, knId 0x51070c00, dtcStored true: 51 07 0c 00 00 00 00 08 10 00 00 00 00 00 00 "
         "80" +
             from + ", N ms after the previous",
         R"({"partition":"JO","knId":"0x51070c00","dtcStored":true,)"
         R"("bytes":"51 07 0c 00 00 00 00 08 10 00 00 00 00 00 00 80",)" +
             origin + R"(,"gapMs":N,"unexpected":[]})"},
        {{0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00},
         "unknown frame, knId 0x12345678, dtcStored false: 12 34 56 78 00 00 00 08 10 00 00 00 00 "
         "00 00 00" +
             from + ", N ms after the previous; unexpected: no partition sends this KN identifier",
         R"({"partition":null,"knId":"0x12345678","dtcStored":false,)"
         R"("bytes":"12 34 56 78 00 00 00 08 10 00 00 00 00 00 00 00",)" +
             origin + R"(,"gapMs":N,"unexpected":["no partition sends this KN identifier"]})"},
        {{0x51, 0x06, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x81},
         "AO frame, knId 0x51060c00, dtcStored true: 51 06 0c 00 00 00 00 09 10 00 00 00 00 00 00 "
         "81" +
             from +
             ", N ms after the previous; unexpected: byte 7 is 09, not 08, byte 15 is 81, not 80",
         R"({"partition":"AO","knId":"0x51060c00","dtcStored":true,)"
         R"("bytes":"51 06 0c 00 00 00 00 09 10 00 00 00 00 00 00 81",)" +
             origin +
             R"(,"gapMs":N,"unexpected":["byte 7 is 09, not 08","byte 15 is 81, not 80"]})"},
        {{0x51, 0x06, 0x0C},
         "unknown frame: 51 06 0c" + from +
             ", N ms after the previous; unexpected: 3 bytes, not 16",
         R"({"partition":null,"bytes":"51 06 0c",)" + origin +
             R"(,"gapMs":N,"unexpected":["3 bytes, not 16"]})"},
        {{0x51, 0x06, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0xFF},
         "AO frame, knId 0x51060c00, dtcStored false: 51 06 0c 00 00 00 00 08 10 00 00 00 00 00 "
         "00 00 ff" +
             from + ", N ms after the previous; unexpected: 17 bytes, not 16",
         R"({"partition":"AO","knId":"0x51060c00","dtcStored":false,)"
         R"("bytes":"51 06 0c 00 00 00 00 08 10 00 00 00 00 00 00 00 ff",)" +
             origin + R"(,"gapMs":N,"unexpected":["17 bytes, not 16"]})"},
    };
    // A long datagram shows every byte it brought.
    Row longer{{0x51, 0x06, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x08, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00},
               "AO frame, knId 0x51060c00, dtcStored false: 51 06 0c 00 00 00 00 08 10 00 00 00 00 "
               "00 00 00",
               R"({"partition":"AO","knId":"0x51060c00","dtcStored":false,)"
               R"("bytes":"51 06 0c 00 00 00 00 08 10 00 00 00 00 00 00 00)"};
    for (int index = 16; index < 300; ++index) {
        longer.bytes.push_back(0x5A);
        longer.text += " 5a";
        longer.json += " 5a";
    }
    longer.text += from + ", N ms after the previous; unexpected: 300 bytes, not 16";
    longer.json += "\"," + origin + R"(,"gapMs":N,"unexpected":["300 bytes, not 16"]})";
    rows.push_back(longer);
    // Two watchers at once: each gets every frame.
    const auto count = std::to_string(rows.size());
    const auto text = Watch({"--count", count});
    const auto json = Watch({"--json", "--count", count});
    WaitListening(*text);
    WaitListening(*json);
    const DatagramSender sender{m_network->sender};
    std::string expectedText;
    std::string expectedJson;
    for (const auto& row : rows) {
        sender.Send(row.bytes);
        expectedText += row.text + "\n";
        expectedJson += row.json + "\n";
    }
    EXPECT_EQ(text->WaitExitStatus(30s), 0) << text->Stderr();
    EXPECT_EQ(WithoutGaps(text->Stdout()), expectedText);
    EXPECT_EQ(json->WaitExitStatus(30s), 0) << json->Stderr();
    EXPECT_EQ(WithoutGaps(json->Stdout()), expectedJson);
}

// The real binary as the node of partition "AO": its frames, 400 ms apart, decoded. Without an
// event memory no entry is stored.
TEST_F(FrameWatchTest, ShowsTheFramesOfTheRealBinary) {
    const auto watch = Watch({"--count", "2"});
    WaitListening(*watch);
    m_dir.Write("store/Sarvik_Kvs.json", R"({"PARTITION_NAME": "AO"})");
    std::unique_ptr<ChildProcess> application;
    {
        NetworkNamespace::Scope inside{m_network->sender};
        application = std::make_unique<ChildProcess>(
            TDIA_BINARY,
            std::map<std::string, std::string>{{"TDIA_PER_DIR", m_dir.Path() + "/store"},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", "warn"}});
    }
    EXPECT_EQ(watch->WaitExitStatus(30s), 0) << watch->Stderr() << application->Stderr();
    const std::string frame =
        "AO frame, knId 0x51060c00, dtcStored false: 51 06 0c 00 00 00 00 08 10 00 00 00 00 00 00 "
        "00 from [fd53:7a1e:5c00:3::10]:49152, hop limit 255";
    EXPECT_EQ(WithoutGaps(watch->Stdout()), frame + "\n" + frame + ", N ms after the previous\n");
    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(30s), 0) << application->Stderr();
}

// Wrong command lines send nothing and say why; a receiver that cannot join says where.
TEST_F(FrameWatchTest, MisuseAndAMissingInterfaceEndWithTheirStatus) {
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows{
        {{"watch", "frame", "XX"},
         64,
         "",
         "tdia-peer: no partition 'XX' sends the frame: AO or JO\n"},
        {{"watch", "frame"}, 64, "", "wrong number of words for watch"},
        {{"watch", "frame", "AO", "--interface"},
         64,
         "",
         "--interface needs a network interface's name"},
        {{"--interface", "eth0", "read", "f190"}, 64, "", "--interface is for watch frame only"},
        // The node's own interface exists only in its namespace: not in the test's.
        {{"watch", "frame", "AO"},
         2,
         "",
         "tdia-peer: cannot listen for the frames at [ff14::5]:42557 on eth0.3: no interface "
         "eth0.3: No such device\n"},
        {{"--json", "watch", "frame", "JO", "--interface", "nosuch0"},
         2,
         R"({"interface":"nosuch0","error":"cannot listen for the frames at [ff14::5]:42557 on )"
         R"(nosuch0: no interface nosuch0: No such device","status":2})"
         "\n",
         ""},
    };
    for (const auto& row : rows) {
        std::string shown;
        for (const auto& word : row.arguments) {
            shown += " " + word;
        }
        SCOPED_TRACE("tdia-peer" + shown);
        ChildProcess tool{TDIA_PEER_BINARY, {}, row.arguments};
        EXPECT_EQ(tool.WaitExitStatus(30s), row.status) << tool.Stderr();
        EXPECT_EQ(tool.Stdout(), row.out);
        EXPECT_NE(tool.Stderr().find(row.err), std::string::npos) << tool.Stderr();
    }
}

}  // namespace
