// The application's client of state management: registered as the component "Sarvik", it turns
// each state it is asked to follow into the prepare-for-shutdown flag, hands the flag to its
// receivers and confirms the state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ara/stm/component_client.h"
#include "interfaces/prep_for_shutdown_receiver.hpp"

namespace tavri::prepare_for_shutdown {

class PrepareForShutdown {
  public:
    using Receivers = std::vector<std::reference_wrapper<IPrepForShutdownReceiver>>;

    // Registers with state management; a state may reach the receivers before this returns.
    // The receivers must outlive this object.
    explicit PrepareForShutdown(Receivers receivers);
    // Ends the registration; no state reaches a receiver afterwards.
    ~PrepareForShutdown() = default;
    PrepareForShutdown(const PrepareForShutdown&) = delete;
    PrepareForShutdown& operator=(const PrepareForShutdown&) = delete;

    // "kPrepSD" switches prepare-for-shutdown on, any other state switches it off; every
    // receiver is told, in order.
    void updatePrepForShutdown(const std::string& state);

  private:
    // In place before the registration, so that a state arriving at once finds them, and gone
    // only after it: the client is destroyed first and waits for a state callback still running.
    const Receivers m_receivers;
    std::unique_ptr<ara::stm::ComponentClient> m_componentClient;
};

}  // namespace tavri::prepare_for_shutdown
