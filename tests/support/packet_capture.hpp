// Captures every frame that one interface of a network namespace sends and receives, and writes
// them as a pcap file for tshark. It reads a packet socket itself, inside the namespace: that needs
// CAP_NET_RAW there, which the user namespace of PrepareNetworkNamespaces gives, and takes every
// frame the kernel sees on the interface, in both directions, from the moment the constructor
// returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/network_namespace.hpp"

namespace tdia::test {

class PacketCapture {
  public:
    // Throws std::system_error when the interface or the packet socket cannot be had.
    PacketCapture(const NetworkNamespace& space, const std::string& interfaceName);
    ~PacketCapture();
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;

    // Ends the capture once the frames the kernel holds for it are read.
    void Stop();
    std::size_t Frames() const;
    // Writes the frames captured so far (link type Ethernet); throws std::runtime_error when the
    // file cannot be written.
    void WritePcap(const std::string& path) const;

  private:
    struct Frame {
        std::chrono::system_clock::time_point received;
        std::uint32_t length{0};  // on the wire; bytes holds at most the snapshot length
        std::vector<std::uint8_t> bytes;
    };

    void Run();
    // Reads every frame waiting on the socket; false when none was.
    bool Drain();

    int m_fd{-1};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Frame> m_frames;
    std::thread m_thread;
};

}  // namespace tdia::test
