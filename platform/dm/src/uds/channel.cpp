#include "uds/channel.hpp"

#include <chrono>

#include "ara/log/logging.h"
#include "uds/response_rules.hpp"
#include "uds/services.hpp"

namespace tdia::dm::uds {

using std::chrono::milliseconds;

Channel::Channel(Ecu& ecu, const Services& services, std::uint16_t tester, std::string peer,
                 Send send)
    : m_ecu{ecu},
      m_config{ecu.Configuration()},
      m_services{services},
      m_send{std::move(send)},
      m_p2{ecu.Timers().MakeTimer()},
      m_p2Star{ecu.Timers().MakeTimer()},
      m_s3{ecu.Timers().MakeTimer()},
      m_conversation{ecu.Open(*this, tester, std::move(peer))} {}

Channel::~Channel() {
    Close();
}

void Channel::Close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_p2->Cancel();
    m_p2Star->Cancel();
    m_s3->Cancel();
    m_pending.reset();
    m_conversation->Close();
}

void Channel::OnRequest(const std::uint8_t* data, std::size_t size, bool functional) {
    if (m_closed || size == 0) {
        return;
    }
    if (m_conversation->Session() != session::kDefault) {
        ArmS3();
    }
    const auto screened = m_services.Screen(data, size, m_conversation->Session());
    if (m_pending) {
        if (const auto busy = WhileBusy(data[0], screened.decoded)) {
            m_send(*busy);
        }
        return;
    }
    Begin(data, size, functional, screened.decoded);
    if (screened.nrc != 0) {
        return Refuse(screened.nrc);
    }
    screened.service->handle(*this, *screened.decoded.request);
}

void Channel::Begin(const std::uint8_t* data, std::size_t size, bool functional,
                    const Decoded& decoded) {
    m_conversation->Begin();
    m_pending = Pending{data[0], decoded.request && decoded.request->suppressPositive, functional,
                        false, Bytes(data, data + size)};
    // Response pending leaves before the tester's P2 runs out, with a margin for the way there.
    m_p2->Start(milliseconds{m_config.p2Ms * 4 / 5}, [this] {
        if (m_pending) {
            m_pending->pendingSent = true;
            m_send(NegativeResponse(m_pending->service, nrc::kResponsePending));
        }
    });
    m_p2Star->Start(milliseconds{m_config.p2StarMs}, [this] {
        if (m_pending) {
            ara::log::LogWarn() << "UDS: request " << static_cast<int>(m_pending->service)
                                << " not answered within P2*";
            Finish(NegativeResponse(m_pending->service, nrc::kGeneralReject), true);
        }
    });
}

void Channel::Refuse(std::uint8_t code) {
    Finish(NegativeResponse(m_pending->service, code));
}

void Channel::Interrupt() {
    if (m_pending) {
        Finish(NegativeResponse(m_pending->service, nrc::kConditionsNotCorrect), true);
    }
}

void Channel::Finish(Bytes response, bool cancelled) {
    if (!m_pending) {
        return;
    }
    const auto pending = std::move(*m_pending);
    m_pending.reset();
    m_p2->Cancel();
    m_p2Star->Cancel();
    const bool validated = m_conversation->End(cancelled);
    const auto answer =
        Final(response, pending.service, pending.suppress, pending.functional, pending.pendingSent);
    // Sending may close the channel (a tester that reads nothing); what follows holds no more
    // than the conversation.
    if (answer.send) {
        m_send(answer.response);
    }
    if (m_conversation->Session() != session::kDefault) {
        ArmS3();
    }
    if (validated) {
        m_conversation->Confirm(EndingOf(answer, cancelled));
    }
}

void Channel::ArmS3() {
    if (m_closed) {
        return;
    }
    m_s3->Start(milliseconds{m_config.s3Ms}, [this] {
        if (m_pending) {
            // S3 runs from the end of the last answer, not from its request.
            ArmS3();
            return;
        }
        if (m_conversation->Session() == session::kDefault) {
            return;
        }
        ara::log::LogInfo() << "UDS: S3 expired for " << m_conversation->Peer()
                            << ", back to the default session";
        m_conversation->EnterSession(session::kDefault);
    });
}

}  // namespace tdia::dm::uds
