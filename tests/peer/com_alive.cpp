/*
 * Runs a skeleton of the communication-alive interface behind StateManagerComAlive, whose public
 * methods each forward to the Service. Every request and release goes through Receive, which
 * records the call and reads the answer mode under one mutex, then answers outside it. A condition
 * variable wakes WaitForCalls on each arrival. Held promises stay in a deque until AnswerHeld
 * drains it or the Service is destroyed, and the destructor stops the offer before it clears them.
 */
#include "peer/com_alive.hpp"

#include <condition_variable>
#include <deque>
#include <iomanip>
#include <mutex>
#include <stdexcept>

#include "px/com/runtime/component_singleton.h"
#include "qm/ap/statemanager/StateManagementComAliveInterface.h"

namespace tdia::peer {

namespace {

// A function, not a value: tests build their expected calls during static initialisation.
std::vector<std::uint8_t> ApplicationPayload() {
    // Shared by Request and Release; Call equality compares these bytes one by one with what
    // arrived.
    return {0x00, 0x30, 0x00};
}
constexpr std::uint8_t kApplicationArgument = 2;

}  // namespace

// Prints a call for failure messages, e.g. Request() as "request 00 30 00 / 2" and Release() as
// "release 00 30 00".
std::ostream& operator<<(std::ostream& out, const StateManagerComAlive::Call& call) {
    out << (call.kind == StateManagerComAlive::Call::Kind::kRequest ? "request" : "release");
    for (const auto byte : call.payload) {
        // Cast to int, since a uint8_t would otherwise be written as a character; std::dec
        // afterwards puts the stream back to decimal.
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte)
            << std::dec;
    }
    if (call.argument) {
        out << " / " << static_cast<int>(*call.argument);
    }
    return out;
}

StateManagerComAlive::Call StateManagerComAlive::Request() {
    return Call{Call::Kind::kRequest, ApplicationPayload(), kApplicationArgument};
}

StateManagerComAlive::Call StateManagerComAlive::Release() {
    return Call{Call::Kind::kRelease, ApplicationPayload(), std::nullopt};
}

class StateManagerComAlive::Service
    : public qm::ap::statemanager::skeleton::StateManagementComAliveInterfaceSkeleton {
  public:
    explicit Service(const std::string& instance)
        : StateManagementComAliveInterfaceSkeleton{qm::com::runtime::Instance_id{instance},
                                                   px::com::Method_call_processing_mode::kEvent} {}
    ~Service() override {
        StopOfferService();
        // Given up unanswered, a held call breaks its promise; its caller has failed already.
        std::lock_guard<std::mutex> lock{m_mutex};
        m_held.clear();
    }

    qm::com::Future<void> ReleaseComAlive(const std::vector<std::uint8_t>& payload) override {
        return Receive(Call{Call::Kind::kRelease, payload, std::nullopt});
    }
    qm::com::Future<void> RequestComAlive(const std::vector<std::uint8_t>& payload,
                                          std::uint8_t argument) override {
        return Receive(Call{Call::Kind::kRequest, payload, argument});
    }

    void AnswerWith(Answer answer) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_answer = answer;
    }

    // Swaps the held promises out under the lock and resolves them after releasing it, so a call
    // arriving meanwhile lands in the fresh deque and waits for the next AnswerHeld; returns 0
    // when none were held.
    std::size_t AnswerHeld() {
        std::deque<qm::com::Promise<void>> held;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            held.swap(m_held);
        }
        for (auto& promise : held) {
            promise.set_value();
        }
        return held.size();
    }

    std::size_t HeldCalls() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_held.size();
    }

    // Waits with a predicate, so spurious wake-ups are ignored; returns every call recorded once
    // the count is reached or the timeout expires, which may be fewer than count.
    std::vector<Call> Wait(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

  private:
    // The answer mode is read under the same lock that records the call, so an AnswerWith made
    // concurrently takes effect wholly from the next call; the promise goes into m_held only for
    // kHold.
    qm::com::Future<void> Receive(Call call) {
        qm::com::Promise<void> promise;
        auto future = promise.get_future();
        Answer answer;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_calls.push_back(std::move(call));
            answer = m_answer;
            if (answer == Answer::kHold) {
                m_held.push_back(std::move(promise));
            }
        }
        // Notified before answering, so a waiter sees the call even when kFailure throws next.
        m_changed.notify_all();
        switch (answer) {
            case Answer::kAtOnce:
                promise.set_value();
                break;
            case Answer::kFailure:
                // The caller gets the platform's transport failure.
                throw std::runtime_error("the state manager refused the call");
            case Answer::kHold:
                break;
        }
        return future;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Answer m_answer{Answer::kAtOnce};
    std::vector<Call> m_calls;
    std::deque<qm::com::Promise<void>> m_held;
};

StateManagerComAlive::StateManagerComAlive(bool offer, const std::string& instance,
                                           px::com::runtime::Peer_process* process) {
    // With a process given, the Scope builds the Service on that peer process; otherwise on the
    // test's own runtime.
    if (process != nullptr) {
        px::com::runtime::Peer_process::Scope scope{*process};
        m_service = std::make_unique<Service>(instance);
    } else {
        m_service = std::make_unique<Service>(instance);
    }
    if (offer) {
        Offer();
    }
}

StateManagerComAlive::~StateManagerComAlive() = default;

void StateManagerComAlive::Offer() {
    m_service->OfferService();
}

void StateManagerComAlive::Withdraw() {
    m_service->StopOfferService();
}

void StateManagerComAlive::AnswerWith(Answer answer) {
    m_service->AnswerWith(answer);
}

std::size_t StateManagerComAlive::AnswerHeld() {
    return m_service->AnswerHeld();
}

std::size_t StateManagerComAlive::HeldCalls() const {
    return m_service->HeldCalls();
}

std::vector<StateManagerComAlive::Call> StateManagerComAlive::Calls() const {
    // A zero count makes the predicate true at once, so this is a locked snapshot with no waiting.
    return m_service->Wait(0, std::chrono::milliseconds{0});
}

std::vector<StateManagerComAlive::Call> StateManagerComAlive::WaitForCalls(
    std::size_t count, std::chrono::milliseconds timeout) const {
    return m_service->Wait(count, timeout);
}

}  // namespace tdia::peer
