// A tester that speaks DoIP itself over one TCP connection to an entity on loopback: routing
// activation, diagnostic messages, and the entity's messages as they come, so that tests and
// figures see exactly what goes over the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tdia::test {

class DoipTester {
  public:
    using Bytes = std::vector<std::uint8_t>;

    struct Options {
        // A receive gives up after this many seconds; 0 waits as long as it takes.
        int receiveTimeoutSeconds{0};
        // Sends every frame at once (TCP_NODELAY).
        bool noDelay{false};
    };

    // Connects to the entity at the port on 127.0.0.1; the tester's address is source, the
    // entity's target. A failed connection shows as an activation that gets no answer.
    DoipTester(std::uint16_t port, std::uint16_t source, std::uint16_t target, Options options)
        : m_fd{::socket(AF_INET, SOCK_STREAM, 0)}, m_source{source}, m_target{target} {
        if (options.receiveTimeoutSeconds > 0) {
            timeval wait{options.receiveTimeoutSeconds, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (options.noDelay) {
            int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~DoipTester() { Close(); }
    DoipTester(const DoipTester&) = delete;
    DoipTester& operator=(const DoipTester&) = delete;

    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // The routing activation's response code; 0xFF when none came.
    std::uint8_t Activate() {
        if (!m_connected || !Send(0x0005, {static_cast<std::uint8_t>(m_source >> 8U),
                                           static_cast<std::uint8_t>(m_source), 0, 0, 0, 0, 0})) {
            return 0xFF;
        }
        const auto answer = Receive();
        return answer && answer->first == 0x0006 && answer->second.size() >= 5 ? answer->second[4]
                                                                               : 0xFF;
    }

    // Sends a diagnostic message to the entity; false when it could not be sent whole.
    bool Request(const Bytes& uds) {
        Bytes payload{
            static_cast<std::uint8_t>(m_source >> 8U), static_cast<std::uint8_t>(m_source),
            static_cast<std::uint8_t>(m_target >> 8U), static_cast<std::uint8_t>(m_target)};
        payload.insert(payload.end(), uds.begin(), uds.end());
        return Send(0x8001, payload);
    }

    // The final UDS answer, past the acknowledgement and any response pending; nothing when the
    // entity refused the message (a negative acknowledgement), the connection ended or nothing
    // came.
    std::optional<Bytes> Answer() {
        while (auto message = Receive()) {
            if (message->first == 0x8003) {
                return std::nullopt;
            }
            if (message->first != 0x8001 || message->second.size() < 5) {
                continue;
            }
            Bytes uds(message->second.begin() + 4, message->second.end());
            if (uds.size() == 3 && uds[0] == 0x7F && uds[2] == 0x78) {
                continue;
            }
            return uds;
        }
        return std::nullopt;
    }

    // Reads whatever comes until the entity closes the connection: false when it did not close
    // before the receive gave up.
    bool ClosedByEntity() {
        while (Receive()) {
        }
        return m_ended;
    }

    // The next message as (payload type, payload); nothing when the connection ended, a receive
    // gave up, or the entity announced a payload over 4 KiB.
    std::optional<std::pair<std::uint16_t, Bytes>> Receive() {
        constexpr std::size_t kHeader = 8;
        while (true) {
            if (m_buffer.size() >= kHeader) {
                const std::uint32_t length = (std::uint32_t{m_buffer[4]} << 24U) |
                                             (std::uint32_t{m_buffer[5]} << 16U) |
                                             (std::uint32_t{m_buffer[6]} << 8U) | m_buffer[7];
                if (length > 4096) {
                    return std::nullopt;
                }
                if (m_buffer.size() >= kHeader + length) {
                    const auto end =
                        m_buffer.begin() + static_cast<std::ptrdiff_t>(kHeader + length);
                    std::pair<std::uint16_t, Bytes> message{
                        static_cast<std::uint16_t>((m_buffer[2] << 8U) | m_buffer[3]),
                        Bytes(m_buffer.begin() + kHeader, end)};
                    m_buffer.erase(m_buffer.begin(), end);
                    return message;
                }
            }
            std::uint8_t chunk[4096];
            const auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                // End of stream or a reset: the entity closed. A time-out is not an end.
                m_ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return std::nullopt;
            }
            m_buffer.insert(m_buffer.end(), chunk, chunk + got);
        }
    }

  private:
    bool Send(std::uint16_t type, const Bytes& payload) {
        const auto length = static_cast<std::uint32_t>(payload.size());
        Bytes frame{0x02,
                    0xFD,
                    static_cast<std::uint8_t>(type >> 8U),
                    static_cast<std::uint8_t>(type),
                    static_cast<std::uint8_t>(length >> 24U),
                    static_cast<std::uint8_t>(length >> 16U),
                    static_cast<std::uint8_t>(length >> 8U),
                    static_cast<std::uint8_t>(length)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }

    int m_fd;
    std::uint16_t m_source;
    std::uint16_t m_target;
    bool m_connected{false};
    bool m_ended{false};
    Bytes m_buffer;
};

}  // namespace tdia::test
