// Simulations of the services that the clamp-control manager uses, each in a peer process of the
// in-process transport: the vehicle's clamp-control service, and the Diagnostic Manager's
// diagnostic conversations, whose Cancel calls are written to one journal in the order they
// happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "support/gate.hpp"
#include "support/wait.hpp"
#include "vehicle_peers.hpp"
#include "zul/services/clampcontrol/ClampControl.h"

namespace tdia::test {

using ClampRecord = zul::services::clampcontrol::datatypes::DT_clamps_struct;
using Clamps = std::vector<ClampRecord>;

// One clamp element; members left out are absent.
inline ClampRecord Clamp(std::optional<std::uint32_t> clampId, std::optional<bool> state) {
    ClampRecord record;
    SetIfGiven(record.clampId, clampId);
    SetIfGiven(record.clampState, state);
    return record;
}

inline const ClampRecord kTerminal15On = Clamp(1U, true);
inline const ClampRecord kTerminal15Off = Clamp(1U, false);

// The clamp-control service: clamps as the test sets them; every field starts empty.
class ClampControlPeer
    : public PeerService<zul::services::clampcontrol::skeleton::ClampControlSkeleton> {
  public:
    explicit ClampControlPeer(px::com::runtime::Peer_process& process,
                              const std::string& instance = "1")
        : PeerService{process, instance} {
        auto& service = **this;
        service.clamps.Update({});
        service.notifications.Update({});
        service.specialStates.Update({});
    }

    void SetClamps(const Clamps& clamps) { (**this).clamps.Update(clamps); }
};

// What happened to the conversations, in order: "<instance> cancel" when a Cancel arrives,
// "<instance> answer" when its answer is sent, "<instance> gave up" when its gate stayed closed.
class Journal {
  public:
    void Write(std::string entry) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_entries;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// One diagnostic conversation of the Diagnostic Manager. Each Cancel is answered as the test
// last said: at once, with a failure of the handler (the caller gets a transport failure), or
// only once the test opens the gate.
class ConversationPeer {
  public:
    enum class Answer { kAtOnce, kFailure, kAfterGate };

    ConversationPeer(px::com::runtime::Peer_process& process, std::string instance,
                     Journal& journal)
        : m_instance{std::move(instance)}, m_journal{journal} {
        px::com::runtime::Peer_process::Scope scope{process};
        m_service = std::make_unique<Service>(m_instance, *this);
        m_service->Identifier.Update({});
        m_service->Status.Update({});
    }
    ~ConversationPeer() {
        // A held Cancel must not keep the withdrawal waiting.
        m_gate.Open();
        m_service.reset();
    }
    ConversationPeer(const ConversationPeer&) = delete;
    ConversationPeer& operator=(const ConversationPeer&) = delete;

    void Offer() { m_service->OfferService(); }
    void Withdraw() { m_service->StopOfferService(); }
    void AnswerWith(Answer answer) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_answer = answer;
    }
    // Opening it lets the Cancel calls held there, and every later one, be answered.
    Gate& AnswerGate() { return m_gate; }

    const std::string& Instance() const { return m_instance; }
    std::size_t Cancels() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_cancels;
    }
    bool WaitForCancels(std::size_t count) const {
        return WaitUntil([&] { return Cancels() >= count; });
    }

  private:
    class Service
        : public px::dm::diagnosticconversation::skeleton::DiagnosticConversationSkeleton {
      public:
        Service(const std::string& instance, ConversationPeer& owner)
            : DiagnosticConversationSkeleton{qm::com::runtime::Instance_id{instance},
                                             px::com::Method_call_processing_mode::kEvent},
              m_owner{owner} {}

        qm::com::Future<void> Cancel() override { return m_owner.Cancel(); }

      private:
        ConversationPeer& m_owner;
    };

    qm::com::Future<void> Cancel() {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            ++m_cancels;
            answer = m_answer;
        }
        m_journal.Write(m_instance + " cancel");
        if (answer == Answer::kFailure) {
            throw std::runtime_error("the conversation cannot be cancelled");
        }
        if (answer == Answer::kAfterGate && !m_gate.Wait()) {
            m_journal.Write(m_instance + " gave up");
            throw std::runtime_error("the gate was never opened");
        }
        m_journal.Write(m_instance + " answer");
        return qm::com::MakeReadyFuture();
    }

    const std::string m_instance;
    Journal& m_journal;
    mutable std::mutex m_mutex;
    Answer m_answer{Answer::kAtOnce};
    std::size_t m_cancels{0};
    Gate m_gate;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::test
