// Data identifiers of the application as a test plays them, on the in-process transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "px/com/binding/binding.h"

namespace tdia::test {

using px::com::binding::Responder;
using px::com::binding::ServerPort;

// The instance "1" of a data identifier's service with its Read (1) and Cancel (2), not offered
// yet.
inline std::shared_ptr<ServerPort> DidPort(const char* service, ServerPort::MethodHandler read,
                                           ServerPort::MethodHandler cancel) {
    auto port = ServerPort::Create(service, "1", 0, px::com::Method_call_processing_mode::kEvent);
    port->SetMethodHandler(1, std::move(read));
    port->SetMethodHandler(2, std::move(cancel));
    return port;
}

// A data identifier that keeps every Read call until the test answers them, and counts the
// cancels of the Diagnostic Manager.
class HeldDid {
  public:
    HeldDid()
        : m_port{DidPort(
              "tdia::test::HeldDid",
              [this](const std::uint8_t*, std::size_t, std::shared_ptr<Responder> responder) {
                  std::lock_guard<std::mutex> lock{m_mutex};
                  m_held.push_back(std::move(responder));
                  ++m_calls;
              },
              [this](const std::uint8_t*, std::size_t, std::shared_ptr<Responder> responder) {
                  ++m_cancels;
                  responder->Reply(0, {});
              })} {
        m_port->Offer();
    }
    ~HeldDid() {
        Answer();
        m_port->Close();
    }

    std::size_t Calls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }
    std::size_t Cancels() const { return m_cancels; }

    // Answers the calls held so far.
    void Answer() {
        std::vector<std::shared_ptr<Responder>> held;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            held.swap(m_held);
        }
        for (const auto& responder : held) {
            responder->Reply(0, {0x01, 0x02, 0x03, 0x04});
        }
    }

  private:
    std::shared_ptr<ServerPort> m_port;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Responder>> m_held;
    std::size_t m_calls{0};
    std::atomic<std::size_t> m_cancels{0};
};

}  // namespace tdia::test
