// The DTC-status frame: every 400 ms a 16-byte UDP datagram to an IPv6 multicast group tells the
// in-vehicle network whether the Diagnostic Manager's event memory holds an entry. Only the
// partitions "AO" and "JO" send it, from a thread of this manager, and not while state
// management asks for prepare-for-shutdown.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "access/proxy_field_wrapper.hpp"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "interfaces/prep_for_shutdown_receiver.hpp"
#include "px/dm/dem/DiagnosticEventMemory.h"

namespace tavri::net {

class KnFramesMgr : public prepare_for_shutdown::IPrepForShutdownReceiver {
  public:
    using KnFrame = std::array<std::uint8_t, 16>;

    // Reads the partition and, where frames are sent, starts following the event memory.
    explicit KnFramesMgr(diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    // Stops and joins the sender (it finishes its current period first), then stops following
    // the event memory.
    ~KnFramesMgr() override;
    KnFramesMgr(const KnFramesMgr&) = delete;
    KnFramesMgr& operator=(const KnFramesMgr&) = delete;

    // The partition's settings and the event-memory field. Called by the constructor.
    void Init(diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);

    // Starts the sender in a partition that sends frames. Does nothing while a sender exists,
    // also one that has ended after a failed set-up: there is no second attempt.
    void ActivateKnMessages();
    // Stops and joins the sender, if there is one.
    void DeactivateKnMessages();

    // From state management's thread: true suppresses the frames until false comes.
    void updatePrepForShutdown(bool prepForShutdown) override;

    // From the event-memory field: the number of stored entries, or the loss of the service.
    void DEMUpdated(bool available, const unsigned int& count);

    // Socket and frame steps of the sender, for use while no sender exists.
    bool CreateSocket();
    void PrepareBuffer();
    void CloseSocket();

  private:
    using EventMemoryProxy = px::dm::dem::proxy::DiagnosticEventMemoryProxy;
    using EventMemoryField = tools::ProxyFieldWrapper<
        EventMemoryProxy,
        ara::com::internal::proxy::Field<
            px::dm::dem::DiagnosticEventMemory::NumberOfStoredEventEntries>,
        &EventMemoryProxy::NumberOfStoredEventEntries, unsigned int>;

    // The sender thread's body and its steps.
    void Run();
    bool BindSocket();
    bool SetupSocket();
    bool SendKnMessages();
    bool StopRequested();
    // Sets one socket option and logs the outcome; true when it was set.
    bool SetOption(int level, int name, const void* value, socklen_t length,
                   const char* failureText, const char* successText);

    std::atomic<bool> m_prepForShutdown{false};
    std::mutex m_dtcMutex;   // m_dtcStored and byte 15 of m_frame
    std::mutex m_stopMutex;  // m_stop
    KnFrame m_frame{};
    // Settings of the partition, written by Init before any sender exists.
    std::string m_destinationAddress;
    std::uint16_t m_port{0};
    std::uint32_t m_knId{0};
    std::string m_interfaceName;
    std::uint16_t m_hopLimit{0};
    std::uint16_t m_priority{0};
    std::uint8_t m_loopback{0};
    std::string m_sourceAddress;
    // Used by the sender thread only.
    sockaddr_in6 m_bindAddress{};
    sockaddr_in6 m_destination{};
    std::unique_ptr<std::thread> m_senderThread;
    bool m_stop{false};
    bool m_supported{false};
    // Owned by the sender thread while it runs; -1 while there is no socket.
    int m_socket{-1};
    std::unique_ptr<EventMemoryField> m_demField;
    bool m_dtcStored{false};
};

}  // namespace tavri::net
