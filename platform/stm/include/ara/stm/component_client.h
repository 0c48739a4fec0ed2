// State management's component clients (ara::stm).
//
// A component registers under its name and from then on receives, through its callback, each
// state that state management asks it to follow; it answers each one with a confirmation. The
// stand-in reaches state management through the platform's own state-management service, found
// and followed through the communication runtime, in this process or in another one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ara::stm {

class ComponentClient {
  public:
    virtual ~ComponentClient() = default;
    ComponentClient(const ComponentClient&) = delete;
    ComponentClient& operator=(const ComponentClient&) = delete;

    // Confirms the state received under this identifier to the state manager that sent it; the
    // result is passed on as it is (0: the state is followed). An identifier not received lately
    // goes to the state manager followed now. Returns false, after logging it, when the client
    // no longer follows that state manager (it was withdrawn or is gone). Does not wait for the
    // state manager's answer. Any thread, also from inside the callback.
    virtual bool ConfirmComponentState(std::uint32_t identifier, const std::string& state,
                                       std::uint32_t result) = 0;

  protected:
    ComponentClient() = default;
};

// Called once for each state the component has to follow, with the client that received it.
using StateCallback = std::function<void(ComponentClient& client, std::uint32_t identifier,
                                         const std::string& state)>;

// Registers the component and starts following state management. The callback runs on the
// communication runtime's client pool, one call at a time, for the states addressed to this
// name only; a state manager that is gone is looked for again until one appears. Destroying the
// client ends the registration: it returns once no callback runs any more, unless it is called
// from inside the callback, and no callback starts afterwards.
//
// Throws std::invalid_argument for an empty name or callback, and std::logic_error when the
// process has no communication runtime.
std::unique_ptr<ComponentClient> createComponentClient(const std::string& name,
                                                       StateCallback callback);

}  // namespace ara::stm
