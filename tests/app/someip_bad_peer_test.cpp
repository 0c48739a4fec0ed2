// Bad peers on the vehicle network against the real application: it offers data identifier 0x01A6
// and the rolling-mode monitor over SOME/IP from its network namespace; in the other namespace a
// good peer (this process's runtime, at 10.77.0.2) reads and subscribes as a tester ECU would,
// and a bad peer (raw sockets at 10.77.0.3) sends malformed messages, floods requests, or
// subscribes and stops without end. The application must live through it, keep answering the good
// peer and keep its memory within a bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.hpp"
#include "px/com/binding/binding.h"
#include "support/isolation.hpp"
#include "support/network_client.hpp"
#include "support/network_namespace.hpp"
#include "support/network_sides.hpp"
#include "support/process.hpp"
#include "support/raw_peer.hpp"
#include "support/vehicle_network.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;
using tdia::test::NetworkNamespace;
using tdia::test::RawReply;
using tdia::test::VehicleNetwork;

constexpr const char* kSwcl = "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification";
constexpr const char* kMonitor = "px::dm::dem::DiagnosticMonitor";
constexpr const char* kBadPeerAddress = "10.77.0.3";
constexpr std::uint16_t kSwclPort = 30520;
constexpr std::uint16_t kSdPort = 30490;
// What the application's resident memory may grow by under a bad peer, in MiB: some heap for the
// stack's and the runtime's working sets, and AddressSanitizer's quarantine of freed memory, which
// the test bounds to 8 MiB for the application.
constexpr double kRssGrowthBoundMiB = 48.0;

// The application offers 0x01A6 (service 0x01A6, instance 1, its Read method 1) over the given
// protocol, and the rolling-mode monitor 395544 (service 0x0D10, instance 1, its MonitorAction
// event 0x8001 in eventgroup 0x0001) over UDP.
std::string Deployment(const std::string& address, const std::string& name,
                       const std::string& protocol) {
    return R"({"unicast": ")" + address + R"(", "application": ")" + name +
           R"(", "local_network": ")" + name + R"(",
      "service_discovery": {"multicast": "224.244.224.245", "port": 30490, "ttl": 3},
      "services": [
        {"interface": "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
         "instance": "1", "binding": "someip", "service_id": "0x01A6", "instance_id": 1,
         "address": "10.77.0.1", "protocol": ")" +
           protocol + R"(", "port": 30520},
        {"interface": "px::dm::dem::DiagnosticMonitor", "instance": "395544",
         "binding": "someip", "service_id": "0x0D10", "instance_id": 1,
         "address": "10.77.0.1", "port": 30521,
         "events": {"0": {"event_id": "0x8001", "eventgroup_id": "0x0001", "field": false}}}
      ]})";
}

// The Read of 0x01A6 with an empty meta information, and its answer from the example store.
const Bytes kEmptyMetaInfo{0x00, 0x00, 0x00, 0x00};
const RawReply kSwclAnswer{0x00, {0x01, 0x00, 0x2A, 0x00, 0x03}};

// A SOME/IP message with every header field given; the length field counts what follows it.
Bytes Message(std::uint16_t service, std::uint16_t method, std::uint16_t client,
              std::uint16_t session, std::uint8_t protocolVersion, std::uint8_t interfaceVersion,
              std::uint8_t type, const Bytes& payload) {
    const auto length = static_cast<std::uint32_t>(8 + payload.size());
    Bytes bytes{static_cast<std::uint8_t>(service >> 8),
                static_cast<std::uint8_t>(service),
                static_cast<std::uint8_t>(method >> 8),
                static_cast<std::uint8_t>(method),
                static_cast<std::uint8_t>(length >> 24),
                static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(client >> 8),
                static_cast<std::uint8_t>(client),
                static_cast<std::uint8_t>(session >> 8),
                static_cast<std::uint8_t>(session),
                protocolVersion,
                interfaceVersion,
                type,
                0x00};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A Read of 0x01A6 as the bad peer sends it, with its own client identifier 0x0333.
Bytes Read(std::uint16_t session, std::uint16_t client = 0x0333) {
    return Message(0x01A6, 0x0001, client, session, 0x01, 0x01, 0x00, kEmptyMetaInfo);
}

// A service-discovery message with one subscribe entry (a time to live of 0 stops the
// subscription) for the monitor's eventgroup, naming kBadPeerAddress and the port for its
// notifications over UDP.
Bytes Subscribe(std::uint16_t session, std::uint32_t ttl, std::uint16_t notificationPort) {
    Bytes sd{0xC0, 0x00, 0x00, 0x00,
             // entries: 16 bytes, one subscribe entry with one option
             0x00, 0x00, 0x00, 0x10, 0x06, 0x00, 0x00, 0x10, 0x0D, 0x10, 0x00, 0x01, 0x01,
             static_cast<std::uint8_t>(ttl >> 16), static_cast<std::uint8_t>(ttl >> 8),
             static_cast<std::uint8_t>(ttl), 0x00, 0x00, 0x00, 0x01,
             // options: 12 bytes, an IPv4 endpoint 10.77.0.3, UDP, the port
             0x00, 0x00, 0x00, 0x0C, 0x00, 0x09, 0x04, 0x00, 10, 77, 0, 3, 0x00, 0x11,
             static_cast<std::uint8_t>(notificationPort >> 8),
             static_cast<std::uint8_t>(notificationPort)};
    return Message(0xFFFF, 0x8100, 0x0000, session, 0x01, 0x01, 0x02, sd);
}

// A socket of the bad peer at kBadPeerAddress (port 0: any), made in the ECU's namespace.
int BadPeerSocket(const NetworkNamespace& space, int type, std::uint16_t port = 0) {
    NetworkNamespace::Scope inside{space};
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, kBadPeerAddress, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in ApplicationAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, VehicleNetwork::kApplicationAddress, &address.sin_addr);
    return address;
}

bool SendTo(int fd, const Bytes& bytes, std::uint16_t port) {
    const auto to = ApplicationAddress(port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

// A TCP connection of the bad peer to the port; -1 when it cannot be made.
int Connect(const NetworkNamespace& space, std::uint16_t port) {
    const int fd = BadPeerSocket(space, SOCK_STREAM);
    const auto to = ApplicationAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class SomeipBadPeerTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        m_network = std::make_unique<VehicleNetwork>();
        m_network->ecu.Run(
            {"ip", "addr", "add", std::string{kBadPeerAddress} + "/24", "dev", "veth-ecu"});
        StartApplication();
        m_runtime = tdia::test::StartRuntimeIn(
            m_network->ecu,
            m_dir.Write("peer.json", Deployment(VehicleNetwork::kEcuAddress,
                                                "peer-" + std::to_string(::getpid()), GetParam())));
        m_search = m_swcls.Search(kSwcl);
        const auto found = m_swcls.WaitFor(1);
        ASSERT_EQ(found.size(), 1U) << m_application->Stderr();
        m_swcl = px::com::binding::ClientPort::Create(found[0].endpoint, 0x20000);
        ASSERT_EQ(GoodRead(), kSwclAnswer) << m_application->Stderr();
    }

    void TearDown() override {
        if (m_search) {
            m_search->Stop();
        }
        if (m_application) {
            m_application->Signal(SIGTERM);
            EXPECT_EQ(m_application->WaitExitStatus(30s), 0) << m_application->Stderr();
        }
    }

    void StartApplication() {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        m_application = tdia::test::StartApplicationIn(
            m_network->application, TDIA_BINARY,
            m_dir.Write("application.json",
                        Deployment(VehicleNetwork::kApplicationAddress,
                                   "tdia-" + std::to_string(::getpid()), GetParam())),
            TDIA_EXAMPLE_STORE_DIR, m_dir.Path(),
            {{"ASAN_OPTIONS",
              std::string{sanitizer != nullptr ? sanitizer : ""} + ":quarantine_size_mb=8"}});
    }

    // The good peer's Read of 0x01A6 over the network.
    std::optional<RawReply> GoodRead() {
        return tdia::test::CallAndWait(*m_swcl, 1, kEmptyMetaInfo);
    }

    // The application is still running and answers the good peer as before.
    void ExpectAliveAndAnswering() {
        EXPECT_FALSE(m_application->WaitExit(0ms).has_value()) << m_application->Stderr();
        EXPECT_EQ(GoodRead(), kSwclAnswer) << m_application->Stderr();
    }

    double ApplicationRssMiB() const {
        return tdia::bench::StatusMiB(m_application->Pid(), "VmRSS");
    }

    bool Tcp() const { return std::string{GetParam()} == "tcp"; }

    tdia::test::TempDir m_dir;
    std::unique_ptr<VehicleNetwork> m_network;
    std::unique_ptr<ChildProcess> m_application;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
    tdia::test::FoundOffers m_swcls;
    std::shared_ptr<px::com::binding::FindRegistration> m_search;
    std::shared_ptr<px::com::binding::ClientPort> m_swcl;
};

// What comes back to a bad peer for one bad message: the messages it receives until the answer to
// a Read it sends right after (and until the reply expected, which may come later), that answer
// left out; whether the application closed the connection instead (TCP).
struct Exchange {
    std::vector<Bytes> replies;
    bool answered{false};
    bool closed{false};
};

// The Read sent after each bad message, whose answer ends the exchange.
constexpr std::uint16_t kMarkerSession = 0x0FFF;

bool IsMarkerAnswer(const Bytes& message) {
    return message.size() >= 16 && message[10] == 0x0F && message[11] == 0xFF &&
           message[14] == 0x80;
}

// The SOME/IP messages of one datagram: the stack may send several in one.
std::vector<Bytes> Split(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> messages;
    while (size >= 16) {
        const std::size_t length =
            8 + ((std::size_t{data[4]} << 24) | (std::size_t{data[5]} << 16) |
                 (std::size_t{data[6]} << 8) | std::size_t{data[7]});
        const std::size_t taken = std::min(length, size);
        messages.emplace_back(data, data + taken);
        data += taken;
        size -= taken;
    }
    return messages;
}

// Receives until the marker's answer and, when one is expected, a reply more have come.
Exchange Collect(int fd, bool stream, bool replyExpected) {
    Exchange exchange;
    Bytes buffer(65536);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((!exchange.answered || (replyExpected && exchange.replies.empty())) &&
           std::chrono::steady_clock::now() < end) {
        if (!tdia::test::Readable(fd, 50ms)) {
            continue;
        }
        std::vector<Bytes> messages;
        if (stream) {
            if (!tdia::test::ReceiveFrame(fd, buffer)) {
                exchange.closed = true;
                break;
            }
            messages.push_back(buffer);
            buffer.resize(65536);
        } else {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            messages = Split(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        for (auto& message : messages) {
            if (IsMarkerAnswer(message)) {
                exchange.answered = true;
            } else {
                exchange.replies.push_back(std::move(message));
            }
        }
    }
    return exchange;
}

Exchange ExchangeOverUdp(const NetworkNamespace& space, const Bytes& bad, bool replyExpected) {
    const int fd = BadPeerSocket(space, SOCK_DGRAM);
    SendTo(fd, bad, kSwclPort);
    SendTo(fd, Read(kMarkerSession), kSwclPort);
    auto exchange = Collect(fd, false, replyExpected);
    ::close(fd);
    return exchange;
}

Exchange ExchangeOverTcp(const NetworkNamespace& space, const Bytes& bad, bool replyExpected) {
    const tdia::test::RawConnection connection{Connect(space, kSwclPort)};
    connection.Send(bad);
    connection.Send(Read(kMarkerSession));
    return Collect(connection.Fd(), true, replyExpected);
}

// The error the stack or the application answers the message with: its header with the length
// of an empty payload, the protocol version 1, message type 0x81 and the return code.
Bytes ErrorReplyTo(const Bytes& message, std::uint8_t returnCode) {
    Bytes reply = message;
    reply.resize(16);
    reply[4] = reply[5] = reply[6] = 0x00;
    reply[7] = 0x08;
    reply[12] = 0x01;
    reply[14] = 0x81;
    reply[15] = returnCode;
    return reply;
}

// A message no well-behaved peer sends to the application's service port, and the return code of
// the error it is answered with, if any. One that cannot be framed (a header cut short, a length
// that does not fit) may get an error 0x09 (E_MALFORMED_MESSAGE) over UDP and closes the
// connection over TCP.
struct BadMessage {
    const char* name;
    Bytes bytes;
    std::optional<std::uint8_t> reply;
    bool unframed{false};
};

Bytes WithLength(Bytes bytes, std::uint32_t length) {
    bytes[4] = static_cast<std::uint8_t>(length >> 24);
    bytes[5] = static_cast<std::uint8_t>(length >> 16);
    bytes[6] = static_cast<std::uint8_t>(length >> 8);
    bytes[7] = static_cast<std::uint8_t>(length);
    return bytes;
}

std::vector<BadMessage> BadMessages(bool tcp) {
    const Bytes read = Read(0x0101);
    const auto request = [](std::uint16_t service, std::uint16_t method, std::uint8_t protocol,
                            std::uint8_t interfaceVersion, std::uint8_t type,
                            const Bytes& payload) {
        return Message(service, method, 0x0333, 0x0102, protocol, interfaceVersion, type, payload);
    };
    std::vector<BadMessage> messages{
        {"header of 7 bytes", Bytes(read.begin(), read.begin() + 7), std::nullopt, true},
        {"header of 15 bytes", Bytes(read.begin(), read.begin() + 15), std::nullopt, true},
        {"length 0", WithLength(read, 0), std::nullopt, true},
        {"length 7", WithLength(read, 7), std::nullopt, true},
        {"length 0xFFFFFFFF", WithLength(read, 0xFFFFFFFF), std::nullopt, true},
        {"protocol version 2", request(0x01A6, 0x0001, 0x02, 0x01, 0x00, kEmptyMetaInfo), 0x07},
        {"interface version 9", request(0x01A6, 0x0001, 0x01, 0x09, 0x00, kEmptyMetaInfo), 0x08},
        {"unknown service", request(0x7777, 0x0001, 0x01, 0x01, 0x00, kEmptyMetaInfo), 0x02},
        {"unknown method", request(0x01A6, 0x0777, 0x01, 0x01, 0x00, kEmptyMetaInfo), 0x03},
        {"event identifier", request(0x01A6, 0x8001, 0x01, 0x01, 0x00, kEmptyMetaInfo), 0x03},
        {"message type 0x55", request(0x01A6, 0x0001, 0x01, 0x01, 0x55, kEmptyMetaInfo),
         std::nullopt},
        {"response never asked for", request(0x01A6, 0x0001, 0x01, 0x01, 0x80, kEmptyMetaInfo),
         std::nullopt},
        {"error never asked for", request(0x01A6, 0x0001, 0x01, 0x01, 0x81, {}), std::nullopt},
        {"notification", request(0x01A6, 0x8001, 0x01, 0x01, 0x02, {0x01}), std::nullopt},
        // The Read's own decoder refuses these, as for a local caller: the handler fails (0x01).
        {"meta information past the end",
         request(0x01A6, 0x0001, 0x01, 0x01, 0x00, {0x00, 0xFF, 0xFF, 0xF0}), 0x01},
        {"meta information cut short", request(0x01A6, 0x0001, 0x01, 0x01, 0x00, {0x00, 0x00}),
         0x01},
        {"fire and forget Read", request(0x01A6, 0x0001, 0x01, 0x01, 0x01, kEmptyMetaInfo),
         std::nullopt},
    };
    // Over TCP a longer length is a message still arriving, as from any slow peer.
    if (!tcp) {
        messages.push_back({"length past the end", WithLength(read, 0x100), std::nullopt, true});
    }
    return messages;
}

TEST_P(SomeipBadPeerTest, MalformedMessagesLeaveTheApplicationAnswering) {
    for (const auto& message : BadMessages(Tcp())) {
        SCOPED_TRACE(message.name);
        const bool replyExpected = message.reply.has_value();
        const auto exchange = Tcp() ? ExchangeOverTcp(m_network->ecu, message.bytes, replyExpected)
                                    : ExchangeOverUdp(m_network->ecu, message.bytes, replyExpected);
        if (message.unframed && Tcp()) {
            EXPECT_TRUE(exchange.closed);
        } else if (message.unframed) {
            EXPECT_TRUE(exchange.answered);
            for (const auto& reply : exchange.replies) {
                EXPECT_EQ(reply, ErrorReplyTo(message.bytes, 0x09));
            }
        } else {
            EXPECT_TRUE(exchange.answered);
            EXPECT_EQ(exchange.replies, replyExpected ? std::vector<Bytes>{ErrorReplyTo(
                                                            message.bytes, *message.reply)}
                                                      : std::vector<Bytes>{});
        }
        ExpectAliveAndAnswering();
    }
}

// Messages to the application's service that its stack takes and then drops without handing them
// to the runtime (answers nobody asked for) leave no count behind that shuts out requests: after
// 2,000 of them the good peer's Read is answered. A Read that comes while the stack still drops
// what arrives gets no answer, and fails after the call's time-out over UDP; the good peer asks
// again, up to three times.
class SomeipUdpBadPeerTest : public SomeipBadPeerTest {};

TEST_P(SomeipUdpBadPeerTest, AnswersNobodyAskedForDoNotShutOutRequests) {
    const Bytes response = Message(0x01A6, 0x0001, 0x0333, 0x0101, 0x01, 0x01, 0x80, {0x00});
    const int fd = BadPeerSocket(m_network->ecu, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    for (int index = 0; index < 2000; ++index) {
        SendTo(fd, response, kSwclPort);
    }
    ::close(fd);
    std::optional<RawReply> reply;
    for (int attempt = 0; attempt < 3 && !(reply && reply->code == 0); ++attempt) {
        reply = GoodRead();
    }
    EXPECT_EQ(reply, kSwclAnswer) << m_application->Stderr();
    EXPECT_FALSE(m_application->WaitExit(0ms).has_value()) << m_application->Stderr();
}

// Over TCP the application's stack makes room for the message a peer announces, up to the
// deployment's largest TCP message: 64 KiB with the header when the deployment does not say. A
// peer announcing more is disconnected on its header alone; the good peer is still answered.
class SomeipTcpBadPeerTest : public SomeipBadPeerTest {};

TEST_P(SomeipTcpBadPeerTest, AMessageLongerThanTheLargestClosesTheConnection) {
    const struct {
        const char* name;
        std::uint32_t size;
        bool closed;
    } cases[] = {
        {"65,536 bytes, sent whole", 65536, false},
        {"65,537 bytes announced", 65537, true},
        {"1 MiB announced", 1U << 20U, true},
    };
    for (const auto& message : cases) {
        SCOPED_TRACE(message.name);
        // A Read of 0x01A6 whose empty meta information is followed by zeros up to the size.
        Bytes bytes = WithLength(Read(0x0103), message.size - 8);
        bytes.resize(message.closed ? 16 : message.size, 0x00);
        const auto exchange = ExchangeOverTcp(m_network->ecu, bytes, false);
        EXPECT_EQ(exchange.closed, message.closed);
        EXPECT_EQ(exchange.answered, !message.closed);
        ExpectAliveAndAnswering();
    }
}

// Service discovery and the monitor's eventgroup go over UDP whatever the protocol of 0x01A6.
class SomeipDiscoveryBadPeerTest : public SomeipBadPeerTest {};

// Service discovery messages that do not hold together are dropped, or refused where they still
// name an eventgroup; a sound subscription after them is taken on.
TEST_P(SomeipDiscoveryBadPeerTest, MalformedServiceDiscoveryLeavesTheApplicationAnswering) {
    // The monitor's eventgroup can be subscribed once the application offers it, which may be a
    // moment after its Read is answered.
    tdia::test::FoundOffers monitors;
    const auto search = monitors.Search(kMonitor);
    ASSERT_EQ(monitors.WaitFor(1).size(), 1U) << m_application->Stderr();
    search->Stop();
    const int sd = BadPeerSocket(m_network->ecu, SOCK_DGRAM, kSdPort);
    ASSERT_GE(sd, 0);
    const std::vector<Bytes> messages{
        // An entry array longer than the message.
        Message(0xFFFF, 0x8100, 0x0000, 0x0001, 0x01, 0x01, 0x02,
                {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x06, 0x00}),
        // No entries and no options arrays at all.
        Message(0xFFFF, 0x8100, 0x0000, 0x0002, 0x01, 0x01, 0x02, {0xC0, 0x00, 0x00, 0x00}),
        // An entry of unknown type 0x42.
        Message(
            0xFFFF, 0x8100, 0x0000, 0x0003, 0x01, 0x01, 0x02,
            {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x42, 0x00, 0x00, 0x00, 0x0D, 0x10,
             0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
        // Subscribing the monitor's eventgroup with three options from the sixth, of none: refused.
        Message(
            0xFFFF, 0x8100, 0x0000, 0x0004, 0x01, 0x01, 0x02,
            {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x06, 0x05, 0x00, 0x30, 0x0D, 0x10,
             0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
        // The same with an endpoint option announcing 0xFFFF bytes: refused.
        Message(0xFFFF, 0x8100, 0x0000, 0x0005, 0x01, 0x01, 0x02,
                {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x06, 0x00, 0x00, 0x10, 0x0D, 0x10,
                 0x00, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C,
                 0xFF, 0xFF, 0x04, 0x00, 10,   77,   0,    3,    0x00, 0x11, 0x77, 0x77}),
        // A sound subscription: taken on.
        Subscribe(0x0006, 3, 40000),
    };
    for (const auto& message : messages) {
        EXPECT_TRUE(SendTo(sd, message, kSdPort));
    }
    // The answers: one entry each, an acknowledgement (0x07) with the time to live 0 for a
    // refusal.
    std::vector<std::uint32_t> answers;
    Bytes buffer(65536);
    const auto readAnswers = [&](std::size_t count, std::chrono::milliseconds wait) {
        while (answers.size() < count && tdia::test::Readable(sd, wait)) {
            const ssize_t got = ::recv(sd, buffer.data(), buffer.size(), 0);
            if (got >= 36 && buffer[24] == 0x07) {
                answers.push_back((std::uint32_t{buffer[33]} << 16) |
                                  (std::uint32_t{buffer[34]} << 8) | buffer[35]);
            }
        }
    };
    readAnswers(3, 20s);
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers[0], 0U);
    EXPECT_EQ(answers[1], 0U);
    // Under load the stack at times refuses the sound subscription of the burst as well, and
    // refuses it again if it comes back at once; a little later it must be taken on. Each try
    // waits half a second for a stray message before it goes.
    for (std::uint16_t session = 0x0007; answers.back() == 0 && session < 0x0020; ++session) {
        readAnswers(answers.size() + 1, 500ms);
        EXPECT_TRUE(SendTo(sd, Subscribe(session, 3, 40000), kSdPort));
        readAnswers(answers.size() + 1, 20s);
    }
    EXPECT_EQ(answers.back(), 3U);
    ExpectAliveAndAnswering();
    ::close(sd);
}

// A peer floods Reads, each with another client identifier, in rounds of 1,000 from many ports;
// over TCP half its connections are never read. Every answer it reads is the Read's or a refusal
// because too many requests are in hand (0x04 E_NOT_READY).
TEST_P(SomeipBadPeerTest, AFloodOfRequestsLeavesTheApplicationAnsweringWithinAMemoryBound) {
    constexpr std::size_t kReading = 16;
    constexpr int kRounds = 16;
    constexpr int kPerRound = 1000;
    std::vector<int> sockets;
    for (std::size_t index = 0; index < 2 * kReading; ++index) {
        sockets.push_back(Tcp() ? Connect(m_network->ecu, kSwclPort)
                                : BadPeerSocket(m_network->ecu, SOCK_DGRAM));
        ASSERT_GE(sockets.back(), 0);
    }
    std::atomic<int> answers{0};
    std::atomic<int> refusals{0};
    std::atomic<int> others{0};
    std::atomic<bool> stop{false};
    const auto count = [&](const Bytes& message) {
        if (message.size() == 21 && message[14] == 0x80 && message[15] == 0x00 &&
            Bytes(message.begin() + 16, message.end()) == kSwclAnswer.payload) {
            ++answers;
        } else if (message.size() == 16 && message[14] == 0x81 && message[15] == 0x04) {
            ++refusals;
        } else {
            ++others;
        }
    };
    std::thread reader{[&] {
        Bytes buffer(65536);
        std::vector<pollfd> entries;
        for (std::size_t index = 0; index < kReading; ++index) {
            entries.push_back({sockets[index], POLLIN, 0});
        }
        while (!stop.load()) {
            if (::poll(entries.data(), entries.size(), 20) <= 0) {
                continue;
            }
            for (const auto& entry : entries) {
                if ((entry.revents & POLLIN) == 0) {
                    continue;
                }
                if (Tcp()) {
                    if (tdia::test::ReceiveFrame(entry.fd, buffer)) {
                        count(buffer);
                    }
                    buffer.resize(65536);
                    continue;
                }
                const ssize_t got = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                for (const auto& message :
                     Split(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)))) {
                    count(message);
                }
            }
        }
    }};
    int sent = 0;
    // Sends a round, then waits until the answers stop coming: what the application's socket
    // held is handled (over UDP the rest was dropped by the kernel).
    const auto round = [&] {
        for (int request = 0; request < kPerRound; ++request, ++sent) {
            const auto client = static_cast<std::uint16_t>(0x0400 + sent % 0xF000);
            const int fd = sockets[static_cast<std::size_t>(sent) % sockets.size()];
            const Bytes bytes = Read(static_cast<std::uint16_t>(1 + sent % 0xFFFE), client);
            if (Tcp()) {
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                SendTo(fd, bytes, kSwclPort);
            }
        }
        for (int seen = -1; seen != answers.load() + refusals.load() + others.load();) {
            seen = answers.load() + refusals.load() + others.load();
            std::this_thread::sleep_for(300ms);
        }
    };
    round();
    const double before = ApplicationRssMiB();
    for (int made = 1; made < kRounds; ++made) {
        round();
    }
    const double after = ApplicationRssMiB();
    ExpectAliveAndAnswering();
    stop.store(true);
    reader.join();
    for (const int fd : sockets) {
        ::close(fd);
    }
    EXPECT_EQ(others.load(), 0);
    EXPECT_GT(answers.load(), kPerRound) << "the flood was hardly handled";
    EXPECT_LT(after - before, kRssGrowthBoundMiB)
        << answers.load() << " answers, " << refusals.load() << " refusals";
}

// A peer subscribes to the monitor's eventgroup and stops again without end, each time naming
// another port for the notifications, some subscriptions for ever (time to live 0xFFFFFF). Its
// subscriptions are answered; the good peer's subscription is still taken on.
TEST_P(SomeipDiscoveryBadPeerTest,
       EndlessSubscriptionsLeaveTheApplicationAnsweringWithinAMemoryBound) {
    constexpr int kSubscriptions = 4000;
    const int sd = BadPeerSocket(m_network->ecu, SOCK_DGRAM, kSdPort);
    ASSERT_GE(sd, 0);
    std::uint16_t session = 1;
    int acknowledgements = 0;
    int refusals = 0;
    // Sends one subscribe or stop and waits for the acknowledgement or refusal a subscribe gets.
    const auto churn = [&](int from, int to) {
        for (int index = from; index < to; ++index) {
            const auto port = static_cast<std::uint16_t>(40000 + index % 20000);
            const std::uint32_t ttl = index % 4 == 0 ? 0xFFFFFF : 3;
            SendTo(sd, Subscribe(session++, ttl, port), kSdPort);
            Bytes reply(65536);
            for (;;) {
                if (!tdia::test::Readable(sd, 20s)) {
                    ADD_FAILURE() << "no answer to subscription " << index;
                    return;
                }
                const ssize_t got = ::recv(sd, reply.data(), reply.size(), 0);
                // The first entry: type at 24, time to live at 33..35.
                if (got >= 36 && reply[24] == 0x07) {
                    (reply[33] | reply[34] | reply[35]) != 0 ? ++acknowledgements : ++refusals;
                    break;
                }
            }
            if (index % 2 == 1) {
                SendTo(sd, Subscribe(session++, 0, port), kSdPort);
            }
        }
    };
    churn(0, 200);
    const double before = ApplicationRssMiB();
    churn(200, kSubscriptions);
    const double after = ApplicationRssMiB();
    EXPECT_GT(acknowledgements, 0);
    EXPECT_LT(after - before, kRssGrowthBoundMiB)
        << acknowledgements << " acknowledged, " << refusals << " refused";

    tdia::test::FoundOffers monitors;
    auto search = monitors.Search(kMonitor);
    const auto found = monitors.WaitFor(1);
    ASSERT_EQ(found.size(), 1U);
    {
        const auto port = px::com::binding::ClientPort::Create(found[0].endpoint, 0x10001);
        tdia::test::Samples actions{port, 0};
        EXPECT_TRUE(actions.WaitAcknowledged()) << m_application->Stderr();
    }
    search->Stop();
    ExpectAliveAndAnswering();
    ::close(sd);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SomeipBadPeerTest, ::testing::Values("udp", "tcp"));
INSTANTIATE_TEST_SUITE_P(Tcp, SomeipTcpBadPeerTest, ::testing::Values("tcp"));
INSTANTIATE_TEST_SUITE_P(Udp, SomeipDiscoveryBadPeerTest, ::testing::Values("udp"));
INSTANTIATE_TEST_SUITE_P(Udp, SomeipUdpBadPeerTest, ::testing::Values("udp"));

}  // namespace
