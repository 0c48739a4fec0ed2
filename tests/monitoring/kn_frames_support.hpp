// What the tests of the broadcast frame share: the manager built on a store of the partition's
// choosing, the event memory in a peer process, and, in network namespaces, a receiver on the
// in-vehicle side that checks every frame that arrives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "config/software_identification_testing.hpp"
#include "monitoring/kn_frames_mgr.hpp"
#include "peer/event_memory.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/frame_receiver.hpp"
#include "support/log_lines.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace tdia::test {

using tavri::net::KnFramesMgr;

inline constexpr std::uint16_t kFirstSourcePort = 49152;
inline constexpr std::uint8_t kDtcStored = 0x80;
inline constexpr std::uint8_t kNoDtcStored = 0x00;

// Where every sending partition's frames go, and how they leave the node: the vehicle network's
// values, written out here so that a changed settings table shows.
inline constexpr const char* kGroup = "ff14::5";
inline constexpr std::uint16_t kPort = 42557;
inline constexpr int kHopLimit = 255;

// A partition that sends the frame: its name in the store, what it sends and from where.
struct SendingPartition {
    const char* name;
    std::uint32_t knId;
    const char* interfaceName;
    const char* sourceAddress;
};
inline const SendingPartition kAdaptive{"AO", 0x51060C00, "eth0.3", "fd53:7a1e:5c00:3::10"};
inline const SendingPartition kJava{"JO", 0x51070C00, "eth0.4", "fd53:7a1e:5c00:4::10"};

inline void PrintTo(const SendingPartition& partition, std::ostream* out) {
    *out << partition.name;
}

// The frame of the KN identifier with the DTC byte.
inline std::vector<std::uint8_t> ExpectedFrame(std::uint32_t knId, std::uint8_t dtcByte) {
    return {static_cast<std::uint8_t>(knId >> 24),
            static_cast<std::uint8_t>(knId >> 16),
            static_cast<std::uint8_t>(knId >> 8),
            static_cast<std::uint8_t>(knId),
            0x00,
            0x00,
            0x00,
            0x08,
            0x10,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            dtcByte};
}

// Whether the frame came as the partition sends it, from the port, with a DTC byte of 00 or 80.
inline ::testing::AssertionResult IsFrameOf(const ReceivedFrame& frame,
                                            const SendingPartition& partition, std::uint16_t port) {
    const std::uint8_t dtcByte = frame.bytes.size() == 16 ? frame.bytes[15] : 0;
    if (dtcByte != kDtcStored && dtcByte != kNoDtcStored) {
        return ::testing::AssertionFailure() << "DTC byte " << int{dtcByte};
    }
    if (frame.bytes != ExpectedFrame(partition.knId, dtcByte)) {
        return ::testing::AssertionFailure()
               << "unexpected bytes, " << frame.bytes.size() << " of them";
    }
    if (frame.sourceAddress != partition.sourceAddress || frame.sourcePort != port) {
        return ::testing::AssertionFailure()
               << "from " << frame.sourceAddress << " port " << frame.sourcePort;
    }
    if (frame.hopLimit != kHopLimit) {
        return ::testing::AssertionFailure() << "hop limit " << frame.hopLimit;
    }
    return ::testing::AssertionSuccess();
}

class KnFramesTest : public ::testing::Test {
  protected:
    KnFramesTest() { tavri::tools::testing::ResetPartitionCache(); }
    ~KnFramesTest() override {
        m_manager.reset();
        m_eventMemory.reset();
        tavri::tools::testing::ResetPartitionCache();
    }

    // The store holds this partition name, or none.
    void UseStore(const std::optional<std::string>& partition) {
        m_store.Write("Sarvik_Kvs.json",
                      partition ? "{\"PARTITION_NAME\": \"" + *partition + "\"}" : "{}");
        ::setenv("TDIA_PER_DIR", m_store.Path().c_str(), 1);
        m_reader = std::make_unique<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl>();
    }

    // The event memory, offered from a peer process with this count.
    void OfferEventMemory(std::uint32_t count) {
        px::com::runtime::Peer_process::Scope scope{m_peerProcess};
        m_eventMemory = std::make_unique<tdia::peer::DiagnosticEventMemory>("1", false);
        m_eventMemory->SetNumberOfStoredEventEntries(count);
        m_eventMemory->Offer();
    }

    // The manager's own lines, without those of the event memory's notifications.
    std::vector<LogLine> SenderLines() const {
        std::vector<LogLine> lines;
        for (auto& line : TypedLinesOf(m_log, "KnFramesMgr")) {
            if (!StartsWithText(line, "KnFramesMgr::DEMUpdated")) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    static bool StartsWithText(const LogLine& line, const std::string& prefix) {
        const auto* first = std::get_if<std::string>(&line.arguments.front());
        return first != nullptr && first->rfind(prefix, 0) == 0;
    }

    TempDir m_store;
    ara::log::LogCapture m_log;
    // Traced, so that the searches the manager starts can be read back.
    px::com::runtime::Component_singleton m_runtime{true, ""};
    px::com::runtime::Peer_process m_peerProcess;
    std::unique_ptr<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl> m_reader;
    std::unique_ptr<tdia::peer::DiagnosticEventMemory> m_eventMemory;
    std::unique_ptr<KnFramesMgr> m_manager;
};

// The lines with which a sender starts sending, from its socket to its destination.
inline std::vector<LogLine> SetUpLines(std::uint16_t port) {
    const std::int32_t ok = 0;
    return {
        InfoLine({"KnFramesMgr::Socket for KnMessages created"}),
        InfoLine({"KnFramesMgr::BindSocket setsockopt bindtodevice success, result = ", ok}),
        InfoLine({"KnFramesMgr::BindSocket setsockopt multicast_hops success, result = ", ok}),
        InfoLine({"KnFramesMgr::BindSocket setsockopt priority success, result = ", ok}),
        InfoLine({"KnFramesMgr::BindSocket setsockopt loopback disable success, result = ", ok}),
        InfoLine({"KnFramesMgr::BindSocket setsockopt success, result = ", ok}),
        InfoLine({"KnFramesMgr::BindSocket inet_pton success"}),
        InfoLine({"KnFramesMgr::BindSocket found free port ", port}),
        InfoLine({"KnFramesMgr::SetupSocket inet_pton success"})};
}

inline const LogLine kSetUpFailed =
    ErrorLine({"KnFramesMgr::Run Conditions not met for sending UDP frame"});

// The manager sending into a network of namespaces: its node's namespace with the interface,
// and the in-vehicle side with a receiver that has joined the group. A second receiver on the
// node's own interface would get the frames that loop back to the sending host.
class KnFramesNetworkTest : public KnFramesTest {
  protected:
    // The sender goes before the network it sends into.
    ~KnFramesNetworkTest() override { m_manager.reset(); }

    void SetUp() override {
        if (const auto reason = NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }

    // The network for the partition's interface (another name or none when given), with the
    // partition's source address on it and both receivers.
    void BuildNetwork(const SendingPartition& partition,
                      std::optional<std::string> interfaceName = std::nullopt) {
        m_partition = partition;
        const std::string name = interfaceName.value_or(partition.interfaceName);
        m_network = std::make_unique<FrameNetwork>(name, partition.sourceAddress);
        if (name.empty()) {
            return;
        }
        m_receiver = m_network->NetworkReceiver(kGroup, kPort);
        m_loopedBack = m_network->SenderSideReceiver(kGroup, kPort);
    }

    // Builds the manager on a store of the partition and starts it in the node's namespace,
    // so that its sender thread lives there.
    void StartManager() {
        if (!m_reader) {
            UseStore(std::string{m_partition.name});
        }
        NetworkNamespace::Scope inside{m_network->sender};
        m_manager = std::make_unique<KnFramesMgr>(*m_reader);
        m_manager->ActivateKnMessages();
    }

    // The DTC byte of the next frame, which must be as the partition sends it from the port;
    // nothing when none came within 5 s.
    std::optional<std::uint8_t> NextDtcByte(std::uint16_t port = kFirstSourcePort) {
        const auto frame = m_receiver->Receive(std::chrono::seconds{5});
        if (!frame) {
            return std::nullopt;
        }
        EXPECT_TRUE(IsFrameOf(*frame, m_partition, port));
        return frame->bytes.size() == 16 ? std::optional<std::uint8_t>{frame->bytes[15]}
                                         : std::nullopt;
    }

    // How many frames arrive within the time.
    std::size_t FramesWithin(std::chrono::milliseconds time) {
        std::size_t frames = 0;
        const auto until = std::chrono::steady_clock::now() + time;
        while (m_receiver->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()))) {
            ++frames;
        }
        return frames;
    }

    // Takes frames until one carries the DTC byte; false when none did within 10 s.
    bool WaitForDtcByte(std::uint8_t dtcByte) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (std::chrono::steady_clock::now() < deadline) {
            if (NextDtcByte() == dtcByte) {
                return true;
            }
        }
        return false;
    }

    SendingPartition m_partition{kAdaptive};
    std::unique_ptr<FrameNetwork> m_network;
    std::unique_ptr<FrameReceiver> m_receiver;
    std::unique_ptr<FrameReceiver> m_loopedBack;
};

}  // namespace tdia::test
