#include "support/packet_capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tdia::test {

namespace {

// Frames larger than this (segmentation offload hands the socket whole TCP segments) are cut.
constexpr std::size_t kSnapshotLength = 65535;

template <class Value>
void Put(std::ofstream& file, Value value) {
    file.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

PacketCapture::PacketCapture(const NetworkNamespace& space, const std::string& interfaceName) {
    NetworkNamespace::Scope inside{space};
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    if (index == 0) {
        throw std::system_error(errno, std::generic_category(), "no interface " + interfaceName);
    }
    // Protocol 0 takes no frame until the bind names the interface: nothing of another interface
    // slips in first.
    m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "packet socket");
    }
    const int buffer = 8 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(m_fd);
        throw std::system_error(error, std::generic_category(), "binding to " + interfaceName);
    }
    m_thread = std::thread{[this] { Run(); }};
}

PacketCapture::~PacketCapture() {
    Stop();
    ::close(m_fd);
}

void PacketCapture::Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::size_t PacketCapture::Frames() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_frames.size();
}

void PacketCapture::Run() {
    while (!m_stop.load()) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) > 0) {
            Drain();
        }
    }
    // What arrived before the stop is still in the socket's queue.
    while (Drain()) {
    }
}

bool PacketCapture::Drain() {
    bool any = false;
    std::vector<std::uint8_t> buffer(kSnapshotLength);
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            return any;
        }
        any = true;
        Frame frame;
        frame.received = std::chrono::system_clock::now();
        frame.length = static_cast<std::uint32_t>(got);
        frame.bytes.assign(buffer.data(),
                           buffer.data() + std::min(static_cast<std::size_t>(got), buffer.size()));
        std::lock_guard<std::mutex> lock{m_mutex};
        m_frames.push_back(std::move(frame));
    }
}

void PacketCapture::WritePcap(const std::string& path) const {
    std::ofstream file{path, std::ios::binary};
    // The classic pcap header, in this machine's byte order, which the magic number tells.
    Put<std::uint32_t>(file, 0xA1B2C3D4U);
    Put<std::uint16_t>(file, 2);
    Put<std::uint16_t>(file, 4);
    Put<std::int32_t>(file, 0);
    Put<std::uint32_t>(file, 0);
    Put<std::uint32_t>(file, kSnapshotLength);
    Put<std::uint32_t>(file, 1);  // Ethernet
    std::lock_guard<std::mutex> lock{m_mutex};
    for (const auto& frame : m_frames) {
        const auto since = frame.received.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
        Put<std::uint32_t>(file, static_cast<std::uint32_t>(seconds.count()));
        Put<std::uint32_t>(file, static_cast<std::uint32_t>(micros.count()));
        Put<std::uint32_t>(file, static_cast<std::uint32_t>(frame.bytes.size()));
        Put<std::uint32_t>(file, frame.length);
        file.write(reinterpret_cast<const char*>(frame.bytes.data()),
                   static_cast<std::streamsize>(frame.bytes.size()));
    }
    if (!file.flush()) {
        throw std::runtime_error("cannot write the capture to " + path);
    }
}

}  // namespace tdia::test
