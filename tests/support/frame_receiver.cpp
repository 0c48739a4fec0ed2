/*
 * Implements the multicast receiver. The constructor opens a nonblocking IPv6 UDP socket, asks the
 * kernel for hop limits and nanosecond receive stamps, binds the port on every local address and
 * joins the group on the named interface. Receive alternates recvmsg and poll until a datagram
 * comes or the deadline passes. Drain is Receive with a zero time-out, repeated until it yields
 * nothing. System errors leave as std::system_error carrying errno.
 */
#include "support/frame_receiver.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tdia::test {

namespace {

// Reads errno when it is called, so it must come straight after the failing call, before anything
// else can overwrite errno.
[[noreturn]] void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FrameReceiver::FrameReceiver(const std::string& group, std::uint16_t port,
                             const std::string& interfaceName)
    : m_fd{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)} {
    if (m_fd < 0) {
        Fail("receiver socket");
    }
    try {
        const int on = 1;
        // Other receivers of the group on this host (a second watcher, a capture) each get
        // their own copy.
        if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0 ||
            ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            Fail("receiver options");
        }
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        local.sin6_port = htons(port);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            Fail("receiver bind");
        }
        ipv6_mreq membership{};
        if (::inet_pton(AF_INET6, group.c_str(), &membership.ipv6mr_multiaddr) != 1) {
            throw std::invalid_argument("not an IPv6 group: " + group);
        }
        // if_nametoindex answers 0 for an unknown name; errno then tells why.
        membership.ipv6mr_interface = ::if_nametoindex(interfaceName.c_str());
        if (membership.ipv6mr_interface == 0) {
            Fail("no interface " + interfaceName);
        }
        if (::setsockopt(m_fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) !=
            0) {
            Fail("joining " + group + " on " + interfaceName);
        }
    } catch (...) {
        ::close(m_fd);
        // A constructor that throws gets no destructor call, so the socket is closed here before
        // rethrowing.
        throw;
    }
}

FrameReceiver::~FrameReceiver() {
    ::close(m_fd);
}

std::optional<ReceivedFrame> FrameReceiver::Receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Room for the largest UDP payload, so that every datagram shows as it came.
    std::vector<std::uint8_t> data(65536);
    for (;;) {
        iovec part{data.data(), data.size()};
        sockaddr_in6 from{};
        // Room for the hop limit and time stamp control messages that the constructor's options
        // ask for.
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // With MSG_TRUNC the length is the datagram's real size even if it is larger than the
        // buffer; the min below keeps the copy inside the buffer.
        const ssize_t length = ::recvmsg(m_fd, &message, MSG_TRUNC);
        if (length >= 0) {
            ReceivedFrame frame;
            // A copy of the datagram's size: a frame kept does not keep the whole buffer.
            frame.bytes.assign(data.begin(),
                               data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                  static_cast<std::size_t>(length), data.size())));
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
            frame.sourceAddress = text;
            frame.sourcePort = ntohs(from.sin6_port);
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                // Without this message hopLimit keeps its -1.
                if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT) {
                    std::memcpy(&frame.hopLimit, CMSG_DATA(header), sizeof frame.hopLimit);
                } else if (header->cmsg_level == SOL_SOCKET &&
                           header->cmsg_type == SO_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                    // A stamp of tv_sec 10 and tv_nsec 500 becomes 10 s plus 500 ns after the
                    // system clock's epoch.
                    frame.arrival = std::chrono::system_clock::time_point{
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds{stamp.tv_sec} +
                            std::chrono::nanoseconds{stamp.tv_nsec})};
                }
            }
            return frame;
        }
        // EAGAIN means nothing is queued on the nonblocking socket, and EINTR an interrupted call;
        // both lead to a wait and a retry.
        if (errno != EAGAIN && errno != EINTR) {
            Fail("receiving");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With a zero time-out the deadline has already passed at the first EAGAIN, so nothing is
        // returned without polling. Drain relies on this.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // The cast truncates, so 3.7 ms left becomes 3; the extra millisecond keeps poll from
        // waking before the deadline. The result of poll is ignored, because the next recvmsg
        // decides.
        pollfd wait{m_fd, POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
    }
}

std::vector<ReceivedFrame> FrameReceiver::Drain() {
    std::vector<ReceivedFrame> frames;
    while (auto frame = Receive(std::chrono::milliseconds{0})) {
        frames.push_back(std::move(*frame));
    }
    return frames;
}

}  // namespace tdia::test
