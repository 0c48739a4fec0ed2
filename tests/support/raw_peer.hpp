// A peer that speaks the cross-process transport's bytes by itself, without a runtime: it plays
// the faulty peers that the transport must survive, and measures a process's side alone. It knows
// the wire format from the outside, as any other implementation would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"

namespace tdia::test {

using Bytes = std::vector<std::uint8_t>;
namespace someip = px::com::someip;

// The transport's own messages: service 0xFFFF, sent without a reply.
inline constexpr std::uint16_t kControlService = 0xFFFF;
inline constexpr std::uint16_t kHello = 1;
inline constexpr std::uint16_t kOffer = 2;
inline constexpr std::uint16_t kSubscribe = 4;
inline constexpr std::uint16_t kSubscribed = 6;

inline Bytes Control(std::uint16_t kind, const Bytes& payload) {
    someip::MessageHeader header;
    header.service_id = kControlService;
    header.method_id = kind;
    header.message_type = someip::MessageType::kRequestNoReturn;
    return someip::EncodeMessage(header, payload);
}

inline Bytes Hello(std::uint32_t pid) {
    return Control(kHello, someip::serialization::encode(pid));
}

inline Bytes OfferMessage(std::uint16_t number, std::uint32_t word, const std::string& service,
                          const std::string& instance) {
    return Control(kOffer, someip::serialization::encode(number, word, service, instance));
}

inline Bytes SubscribeMessage(std::uint16_t number, std::uint16_t eventId, std::uint16_t clientId) {
    return Control(kSubscribe, someip::serialization::encode(number, eventId, clientId));
}

inline Bytes Request(std::uint16_t number, std::uint16_t method, std::uint8_t interfaceVersion,
                     std::uint16_t clientId, std::uint16_t session, const Bytes& payload) {
    someip::MessageHeader header;
    header.service_id = number;
    header.method_id = method;
    header.client_id = clientId;
    header.session_id = session;
    header.interface_version = interfaceVersion;
    header.message_type = someip::MessageType::kRequest;
    return someip::EncodeMessage(header, payload);
}

inline void SetSession(Bytes& message, std::uint16_t session) {
    message[10] = static_cast<std::uint8_t>(session >> 8U);
    message[11] = static_cast<std::uint8_t>(session & 0xFFU);
}

inline std::uint16_t SessionOf(const std::uint8_t* message) {
    return static_cast<std::uint16_t>((message[10] << 8U) | message[11]);
}

inline int ConnectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int ListenOn(const std::string& path, int backlog = 64) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

inline bool SendAll(int fd, const Bytes& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

// Waits at most `timeout` for the descriptor to become readable.
inline bool Readable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

inline bool ReceiveAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t received = ::recv(fd, data, size, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        data += received;
        size -= static_cast<std::size_t>(received);
    }
    return true;
}

// One whole message into `frame`; false at the end of the stream.
inline bool ReceiveFrame(int fd, Bytes& frame) {
    frame.resize(someip::kHeaderSize);
    if (!ReceiveAll(fd, frame.data(), 8)) {
        return false;
    }
    const std::uint32_t length = (std::uint32_t{frame[4]} << 24U) |
                                 (std::uint32_t{frame[5]} << 16U) |
                                 (std::uint32_t{frame[6]} << 8U) | std::uint32_t{frame[7]};
    if (length < 8 || length > (1U << 24U)) {
        return false;
    }
    frame.resize(8 + std::size_t{length});
    return ReceiveAll(fd, frame.data() + 8, frame.size() - 8);
}

// The process has taken on a subscription this side sent.
inline bool IsSubscribed(const Bytes& frame) {
    return frame.size() >= someip::kHeaderSize && frame[0] == 0xFF && frame[1] == 0xFF &&
           frame[2] == 0 && frame[3] == kSubscribed;
}

inline bool IsReply(const Bytes& frame) {
    const auto type = static_cast<someip::MessageType>(frame[14]);
    return type == someip::MessageType::kResponse || type == someip::MessageType::kError;
}

struct SeenOffer {
    std::uint16_t number{0};
    std::uint32_t word{0};
    std::string service;
    std::string instance;
};

inline std::optional<SeenOffer> AsOffer(const Bytes& frame) {
    if (frame.size() < someip::kHeaderSize || frame[0] != 0xFF || frame[1] != 0xFF ||
        frame[2] != 0 || frame[3] != kOffer) {
        return std::nullopt;
    }
    SeenOffer offer;
    someip::serialization::Deserializer in{frame.data() + someip::kHeaderSize,
                                           frame.size() - someip::kHeaderSize};
    someip::serialization::deserialize(in, offer.number);
    someip::serialization::deserialize(in, offer.word);
    someip::serialization::deserialize(in, offer.service);
    someip::serialization::deserialize(in, offer.instance);
    return offer;
}

// A connection of its own to a process's socket, closed when it goes.
class RawConnection {
  public:
    explicit RawConnection(const std::string& socketPath) : m_fd{ConnectTo(socketPath)} {}
    // Takes over a connected descriptor.
    explicit RawConnection(int fd) : m_fd{fd} {}
    ~RawConnection() { Close(); }
    RawConnection(RawConnection&& other) noexcept : m_fd{other.m_fd} { other.m_fd = -1; }
    RawConnection& operator=(RawConnection&&) = delete;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Open() const noexcept { return m_fd >= 0; }
    int Fd() const noexcept { return m_fd; }
    bool Send(const Bytes& bytes) const { return SendAll(m_fd, bytes); }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // Reads, and drops, what arrives until the other end closes the connection; false when it is
    // still open after the time-out.
    bool ClosedByPeer(std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            if (!Readable(m_fd, std::chrono::milliseconds{50})) {
                continue;
            }
            const ssize_t received = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        return false;
    }

    // The number under which the process offers the instance, from the offers it announces on
    // this connection (after this side's hello); nothing when none comes within the time-out.
    std::optional<std::uint16_t> OfferedNumber(const std::string& service,
                                               const std::string& instance,
                                               std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        Bytes frame;
        while (std::chrono::steady_clock::now() < end) {
            if (!Readable(m_fd, std::chrono::milliseconds{50})) {
                continue;
            }
            if (!ReceiveFrame(m_fd, frame)) {
                return std::nullopt;
            }
            const auto offer = AsOffer(frame);
            if (offer && offer->service == service && offer->instance == instance) {
                return offer->number;
            }
        }
        return std::nullopt;
    }

  private:
    int m_fd;
};

}  // namespace tdia::test
