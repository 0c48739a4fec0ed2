// A UDP receiver that joins an IPv6 multicast group on one interface and reports, with each
// datagram, where it came from, the hop limit it arrived with and when the kernel received it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tdia::test {

struct ReceivedFrame {
    std::vector<std::uint8_t> bytes;
    std::string sourceAddress;
    std::uint16_t sourcePort{0};
    int hopLimit{-1};  // -1 when the kernel did not tell
    // The kernel's receive time stamp (system clock).
    std::chrono::system_clock::time_point arrival;
};

class FrameReceiver {
  public:
    // Listens on the port and joins the group on the interface, in the network namespace of the
    // calling thread.
    FrameReceiver(const std::string& group, std::uint16_t port, const std::string& interfaceName);
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // The next datagram, or nothing when none came within the time-out.
    std::optional<ReceivedFrame> Receive(std::chrono::milliseconds timeout);
    // Every datagram waiting now, without waiting for more.
    std::vector<ReceivedFrame> Drain();

  private:
    int m_fd;
};

}  // namespace tdia::test
