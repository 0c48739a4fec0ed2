#include "monitoring/kn_frames_mgr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ara/log/logging.h"
#include "config/software_identification.hpp"
#include "monitoring/frame_period.hpp"
#include "monitoring/kn_frame_settings.hpp"

namespace tavri::net {

namespace {

using Clock = std::chrono::steady_clock;

// Local ports tried in turn for the sender's socket; 65535 is never tried.
constexpr std::uint32_t kFirstPort = 49152;
constexpr std::uint32_t kLastPort = 65534;

constexpr std::int32_t kSuccess = 0;

// strerror_r comes in two shapes: the GNU one answers the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* ErrorText(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

// The system's text for the error number, without the buffer that strerror shares between
// threads.
std::string SystemErrorText(int error) {
    char buffer[128] = {};
    return ErrorText(::strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace

KnFramesMgr::KnFramesMgr(diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader) {
    Init(reader);
}

KnFramesMgr::~KnFramesMgr() {
    DeactivateKnMessages();
    // A socket made outside a sender.
    CloseSocket();
    // Its callback uses this object's members: no callback runs once it is gone.
    m_demField.reset();
}

void KnFramesMgr::Init(diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader) {
    using tools::SoftwareIdentification;
    m_supported = false;
    const KnFrameSettings* settings = nullptr;
    switch (SoftwareIdentification::GetPartitionName(reader)) {
        case SoftwareIdentification::ADAPTIVE:
            settings = &kAdaptiveKnFrame;
            break;
        case SoftwareIdentification::JAVA:
            settings = &kJavaKnFrame;
            break;
        default:
            ara::log::LogDebug()
                << "KnFramesMgr::Init Not initialized/supported for that partition";
            return;
    }
    m_destinationAddress = settings->destinationAddress;
    m_port = settings->port;
    m_knId = settings->knId;
    m_interfaceName = settings->interfaceName;
    m_hopLimit = settings->hopLimit;
    m_priority = settings->priority;
    m_loopback = settings->loopback;
    m_sourceAddress = settings->sourceAddress;
    m_supported = true;
    if (settings == &kAdaptiveKnFrame) {
        ara::log::LogInfo() << "KnFramesMgr::Init Initialized for Adaptive";
    } else {
        ara::log::LogInfo() << "KnFramesMgr::Init Initialized for Java";
    }

    auto field = std::make_unique<EventMemoryField>(
        "DiagnosticEventMemory_KNFrames",
        [this](bool available, unsigned int& count) { DEMUpdated(available, count); });
    // A field built before goes now, after the new one is in place.
    std::swap(m_demField, field);
    field.reset();
    m_demField->init();
}

void KnFramesMgr::ActivateKnMessages() {
    if (m_senderThread) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock{m_stopMutex};
        m_stop = false;
    }
    if (m_supported) {
        m_senderThread = std::make_unique<std::thread>([this] { Run(); });
    }
}

void KnFramesMgr::DeactivateKnMessages() {
    {
        std::lock_guard<std::mutex> lock{m_stopMutex};
        m_stop = true;
    }
    if (m_senderThread) {
        m_senderThread->join();
        m_senderThread.reset();
    }
}

void KnFramesMgr::updatePrepForShutdown(bool prepForShutdown) {
    m_prepForShutdown.store(prepForShutdown);
}

void KnFramesMgr::DEMUpdated(bool available, const unsigned int& count) {
    if (!available) {
        // The frames go on with the last known state.
        ara::log::LogWarn()
            << "KnFramesMgr::DEMUpdated::DiagnosticEventMemory service not available!";
        return;
    }
    {
        std::lock_guard<std::mutex> lock{m_dtcMutex};
        m_dtcStored = count != 0;
    }
    ara::log::LogInfo() << "KnFramesMgr::DEMUpdated::DTCs stored count:"
                        << static_cast<std::uint32_t>(count);
}

void KnFramesMgr::Run() {
    // Shown by ps and top, so that the sender can be told from the runtime's threads.
    ::pthread_setname_np(::pthread_self(), "tdia-knframes");
    if (!CreateSocket() || !BindSocket() || !SetupSocket()) {
        ara::log::LogError() << "KnFramesMgr::Run Conditions not met for sending UDP frame";
        CloseSocket();
        return;
    }
    PrepareBuffer();
    // At least one frame goes out, even when the stop came during the set-up.
    do {
        const auto start = Clock::now();
        SendKnMessages();
        SleepResumingAfterSignals(RestOfPeriod(start, Clock::now()));
    } while (!StopRequested());
    CloseSocket();
}

bool KnFramesMgr::StopRequested() {
    std::lock_guard<std::mutex> lock{m_stopMutex};
    return m_stop;
}

bool KnFramesMgr::CreateSocket() {
    // Not inherited by a program this process might start. Non-blocking, so that a network
    // device that stops taking frames costs frames, never the sender's period or the shutdown.
    m_socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (m_socket < 0) {
        m_socket = -1;
        ara::log::LogError() << "KnFramesMgr::Could not create socket for KnMessages";
        return false;
    }
    ara::log::LogInfo() << "KnFramesMgr::Socket for KnMessages created";
    return true;
}

void KnFramesMgr::CloseSocket() {
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

bool KnFramesMgr::SetOption(int level, int name, const void* value, socklen_t length,
                            const char* failureText, const char* successText) {
    const int result = ::setsockopt(m_socket, level, name, value, length);
    if (result != 0) {
        const int error = errno;
        ara::log::LogError() << failureText << static_cast<std::int32_t>(result)
                             << ", strerror = " << SystemErrorText(error);
        return false;
    }
    ara::log::LogInfo() << successText << static_cast<std::int32_t>(result);
    return true;
}

bool KnFramesMgr::BindSocket() {
    if (m_interfaceName.size() >= IFNAMSIZ) {
        ara::log::LogError() << "KnFramesMgr::BindSocket Too long interface name";
        return false;
    }
    const int hopLimit = m_hopLimit;
    const int priority = m_priority;
    const int loopback = m_loopback;
    // Each option is tried, also after one has failed, so that the log names every failure.
    bool allSet = SetOption(SOL_SOCKET, SO_BINDTODEVICE, m_interfaceName.data(),
                            static_cast<socklen_t>(m_interfaceName.size()),
                            "KnFramesMgr::BindSocket setsockopt bindtodevice, result = ",
                            "KnFramesMgr::BindSocket setsockopt bindtodevice success, result = ");
    allSet = SetOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hopLimit, sizeof hopLimit,
                       "KnFramesMgr::BindSocket setsockopt multicast_hops, result = ",
                       "KnFramesMgr::BindSocket setsockopt multicast_hops success, result = ") &&
             allSet;
    allSet = SetOption(SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority,
                       "KnFramesMgr::BindSocket setsockopt priority, result = ",
                       "KnFramesMgr::BindSocket setsockopt priority success, result = ") &&
             allSet;
    allSet = SetOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loopback, sizeof loopback,
                       "KnFramesMgr::BindSocket setsockopt loopback disable, result = ",
                       "KnFramesMgr::BindSocket setsockopt loopback disable success, result = ") &&
             allSet;
    if (!allSet) {
        return false;
    }
    ara::log::LogInfo() << "KnFramesMgr::BindSocket setsockopt success, result = " << kSuccess;

    m_bindAddress = sockaddr_in6{};
    m_bindAddress.sin6_family = AF_INET6;
    m_bindAddress.sin6_addr = in6addr_any;
    const int parsed = ::inet_pton(AF_INET6, m_sourceAddress.c_str(), &m_bindAddress.sin6_addr);
    if (parsed == 1) {
        ara::log::LogInfo() << "KnFramesMgr::BindSocket inet_pton success";
    } else {
        ara::log::LogError() << "KnFramesMgr::BindSocket inet_pton failed and returned "
                             << static_cast<std::int32_t>(parsed);
        m_bindAddress.sin6_addr = in6addr_any;
    }

    // A counter wider than a port, so that the scan ends after the last port.
    int addressError = 0;
    for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
        m_bindAddress.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&m_bindAddress),
                   sizeof m_bindAddress) == 0) {
            ara::log::LogInfo() << "KnFramesMgr::BindSocket found free port "
                                << static_cast<std::uint16_t>(port);
            return true;
        }
        if (errno != EADDRINUSE && addressError == 0) {
            addressError = errno;
        }
    }
    // Ports in use are what the next line reports; anything else (an address the node does not
    // own, a tentative one) fails every port alike, and is named once.
    if (addressError != 0) {
        ara::log::LogError() << "KnFramesMgr::BindSocket cannot bind to source address "
                             << m_sourceAddress << ", strerror = " << SystemErrorText(addressError);
    }
    ara::log::LogError() << "KnFramesMgr:: BindSocket could not find free port";
    return false;
}

bool KnFramesMgr::SetupSocket() {
    m_destination = sockaddr_in6{};
    m_destination.sin6_family = AF_INET6;
    m_destination.sin6_addr = in6addr_any;
    const int parsed =
        ::inet_pton(AF_INET6, m_destinationAddress.c_str(), &m_destination.sin6_addr);
    const bool parsedWell = parsed == 1;
    if (parsedWell) {
        ara::log::LogInfo() << "KnFramesMgr::SetupSocket inet_pton success";
    } else {
        ara::log::LogError() << "KnFramesMgr::SetupSocket inet_pton failed and returned "
                             << static_cast<std::int32_t>(parsed);
    }
    m_destination.sin6_port = htons(m_port);
    return parsedWell;
}

void KnFramesMgr::PrepareBuffer() {
    m_frame = MakeKnFrame(m_knId, false);
}

bool KnFramesMgr::SendKnMessages() {
    {
        std::lock_guard<std::mutex> lock{m_dtcMutex};
        m_frame[kDtcByte] = m_dtcStored ? kDtcStoredBit : 0x00;
    }
    if (m_prepForShutdown.load()) {
        return false;
    }
    const auto sent =
        ::sendto(m_socket, m_frame.data(), m_frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&m_destination), sizeof m_destination);
    if (sent != static_cast<ssize_t>(m_frame.size())) {
        ara::log::LogError() << "KnFramesMgr::SendKnMessages Send failed!";
        return false;
    }
    return true;
}

}  // namespace tavri::net
