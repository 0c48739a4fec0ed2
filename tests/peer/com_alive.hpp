// The state manager's communication-alive interface played by a test: every request and release
// is recorded in arrival order and answered as the test last said: at once, with a failure, or
// only when the test lets the held calls go (never, if it does not).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace px::com::runtime {
class Peer_process;
}

namespace tdia::peer {

class StateManagerComAlive {
  public:
    // The instance the application looks for.
    static constexpr const char* kInstance = "AppNetwAliveInterface_1";

    enum class Answer { kAtOnce, kFailure, kHold };

    struct Call {
        enum class Kind { kRequest, kRelease };
        Kind kind;
        std::vector<std::uint8_t> payload;
        // The request's argument; a release has none.
        std::optional<std::uint8_t> argument;

        friend bool operator==(const Call& a, const Call& b) {
            return a.kind == b.kind && a.payload == b.payload && a.argument == b.argument;
        }
        friend bool operator!=(const Call& a, const Call& b) { return !(a == b); }
        friend std::ostream& operator<<(std::ostream& out, const Call& call);
    };
    // A call as the application sends it: payload 00 30 00, and the argument 2 with a request.
    static Call Request();
    static Call Release();

    // Builds the instance, on the pools of a peer process of the test's own when one is given,
    // and offers it unless offer is false. Needs the process's communication runtime.
    explicit StateManagerComAlive(bool offer = true, const std::string& instance = kInstance,
                                  px::com::runtime::Peer_process* process = nullptr);
    // Withdraws the instance first: the calls still held then fail at their caller.
    ~StateManagerComAlive();
    StateManagerComAlive(const StateManagerComAlive&) = delete;
    StateManagerComAlive& operator=(const StateManagerComAlive&) = delete;

    void Offer();
    void Withdraw();

    // How the calls from now on are answered.
    void AnswerWith(Answer answer);
    // Answers every held call with success; returns how many there were.
    std::size_t AnswerHeld();
    std::size_t HeldCalls() const;

    // Every call received so far, in arrival order.
    std::vector<Call> Calls() const;
    // Waits until at least count calls have arrived or the time is up; returns every call
    // received by then.
    std::vector<Call> WaitForCalls(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds{
                                       10}) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer
