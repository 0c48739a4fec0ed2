// State management played by a test: offers the platform's state-management service, sets the
// state each component has to follow and records the confirmations that come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tdia::peer {

struct Confirmation {
    std::string component;
    std::uint32_t identifier{};
    std::string state;
    std::uint32_t result{};

    friend bool operator==(const Confirmation& a, const Confirmation& b) {
        return a.component == b.component && a.identifier == b.identifier && a.state == b.state &&
               a.result == b.result;
    }
    friend bool operator!=(const Confirmation& a, const Confirmation& b) { return !(a == b); }
    friend std::ostream& operator<<(std::ostream& out, const Confirmation& c) {
        return out << "{" << c.component << ", " << c.identifier << ", " << c.state << ", "
                   << c.result << "}";
    }
};

class StateManagement {
  public:
    // Builds the service instance and offers it unless offer is false. Needs the process's
    // communication runtime.
    explicit StateManagement(const std::string& instance = "1", bool offer = true);
    // Withdraws the service.
    ~StateManagement();
    StateManagement(const StateManagement&) = delete;
    StateManagement& operator=(const StateManagement&) = delete;

    void Offer();
    void StopOffer();

    // Asks the component to follow the state; replaces what it was asked before. Clients of the
    // component receive it now, or when they find the service, unless they had this identifier
    // and state last; a client that subscribes later gets only the state set last.
    void SendState(const std::string& component, std::uint32_t identifier,
                   const std::string& state);

    // Every confirmation received so far, in arrival order.
    std::vector<Confirmation> Confirmations() const;
    // Waits until at least count confirmations have arrived or the time is up; returns every
    // confirmation received by then.
    std::vector<Confirmation> WaitForConfirmations(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5}) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer
