// Vehicle identification over UDP while the VIN source holds its answers: every request is still
// answered (VIN unknown), and the source is asked once however many requests come meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "running_dm.hpp"
#include "support/wait.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A VIN source whose Read answers are held until it is told its answer.
class HeldVinSource {
  public:
    HeldVinSource()
        : m_port{px::com::binding::ServerPort::Create(
              "tdia::test::VinSource", "1", 0, px::com::Method_call_processing_mode::kEvent)} {
        m_port->SetMethodHandler(1, [this](const std::uint8_t*, std::size_t,
                                           std::shared_ptr<px::com::binding::Responder> responder) {
            std::unique_lock<std::mutex> lock{m_mutex};
            ++m_calls;
            if (!m_answered) {
                m_held.push_back(std::move(responder));
                return;
            }
            const auto answer = m_answer;
            lock.unlock();
            responder->Reply(0, answer);
        });
        m_port->Offer();
    }
    ~HeldVinSource() {
        Answer({});
        m_port->Close();
    }

    std::size_t Calls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }

    // Answers the calls held so far, and those to come, with the reply.
    void Answer(const Bytes& reply) {
        std::vector<std::shared_ptr<px::com::binding::Responder>> held;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_answered = true;
            m_answer = reply;
            held.swap(m_held);
        }
        for (const auto& responder : held) {
            responder->Reply(0, reply);
        }
    }

  private:
    std::shared_ptr<px::com::binding::ServerPort> m_port;
    std::mutex m_mutex;
    std::size_t m_calls{0};
    bool m_answered{false};
    Bytes m_answer;
    std::vector<std::shared_ptr<px::com::binding::Responder>> m_held;
};

using tdia::test::RunningDm;

// A UDP socket of the tester's; a receive gives up after 20 s, which only a fault reaches.
class Udp {
  public:
    explicit Udp(std::uint16_t port) : m_fd{::socket(AF_INET, SOCK_DGRAM, 0)} {
        timeval wait{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Udp() { ::close(m_fd); }
    void Send(const Bytes& datagram) {
        ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_to),
                 sizeof m_to);
    }
    Bytes Receive() {
        Bytes buffer(512);
        const auto got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return buffer;
    }

  private:
    int m_fd;
    sockaddr_in m_to{};
};

const Bytes kIdentificationRequest{0x02, 0xFD, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// The VIN of an identification response (the 17 bytes after the generic header); empty for
// anything else.
std::string VinOf(const Bytes& answer) {
    if (answer.size() < 8 + 17 || answer[2] != 0x00 || answer[3] != 0x04) {
        return {};
    }
    return std::string(answer.begin() + 8, answer.begin() + 8 + 17);
}

TEST(DmIdentification, ASilentVinSourceIsAskedOnceAndEveryRequestIsAnswered) {
    px::com::runtime::Component_singleton runtime{false, ""};
    HeldVinSource source;
    RunningDm dm{tdia::dm::ParseConfig(R"({
        "doip": {"logical_address": "0x1010", "announcements": 0},
        "vin": {"service": "tdia::test::VinSource", "instance": "1", "read": 1, "output": [17]}
    })")};
    Udp tester{dm.Port()};

    for (int i = 0; i < 5; ++i) {
        tester.Send(kIdentificationRequest);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(VinOf(tester.Receive()), std::string(17, '\xFF')) << "answer " << i;
    }
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return source.Calls() >= 1; }));
    EXPECT_EQ(source.Calls(), 1U);

    // Once the source answers, so do the identifications.
    const std::string vin = "WTD0DM00000000042";
    source.Answer(Bytes(vin.begin(), vin.end()));
    // An identification that comes before the Diagnostic Manager has the answer is told the
    // VIN is unknown: ask again until it knows.
    EXPECT_TRUE(tdia::test::WaitUntil([&] {
        tester.Send(kIdentificationRequest);
        return VinOf(tester.Receive()) == vin;
    }));
}

}  // namespace
