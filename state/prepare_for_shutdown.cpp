/*
 * Registers the component client in the constructor. Its callback logs each requested state, hands
 * it to updatePrepForShutdown and only then confirms it with the same identifier and state,
 * answering kStateFollowed. updatePrepForShutdown turns the state into a flag and forwards it to
 * every receiver.
 */
#include "state/prepare_for_shutdown.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "ara/log/logging.h"

namespace tavri::prepare_for_shutdown {

namespace {

constexpr const char* kComponentName = "Sarvik";
// The one state that asks for prepare-for-shutdown; compared whole and case-sensitively.
constexpr std::string_view kPrepSD{"kPrepSD"};
// What the application answers to every state: it follows it.
constexpr std::uint32_t kStateFollowed = 0;

}  // namespace

PrepareForShutdown::PrepareForShutdown(Receivers receivers)
    : m_receivers{std::move(receivers)},
      m_componentClient{ara::stm::createComponentClient(
          kComponentName, [this](ara::stm::ComponentClient& client, std::uint32_t identifier,
                                 const std::string& state) {
              ara::log::LogInfo() << "PrepareForShutdown:: ComponentClient ConfirmComponentState("
                                  << identifier << "," << state << ")";
              updatePrepForShutdown(state);
              // Because confirmation comes after updatePrepForShutdown returns, state management
              // hears of the state only after each receiver has been told.
              client.ConfirmComponentState(identifier, state, kStateFollowed);
          })} {}

void PrepareForShutdown::updatePrepForShutdown(const std::string& state) {
    const bool prepForShutdown = state == kPrepSD;
    if (prepForShutdown) {
        ara::log::LogInfo() << "PrepareForShutdown:: Prepare for shutdown was updated";
    } else {
        ara::log::LogInfo() << "PrepareForShutdown:: Resume normal work was updated";
    }
    // With no receivers the flag is only logged; the callback still confirms the state.
    if (m_receivers.empty()) {
        ara::log::LogInfo()
            << "PrepareForShutdown:: no receivers are registered for prepForShutdownState";
        return;
    }
    for (IPrepForShutdownReceiver& receiver : m_receivers) {
        // Receivers are called one by one on the callback's thread, so a slow receiver delays the
        // ones after it and the confirmation.
        receiver.updatePrepForShutdown(prepForShutdown);
        ara::log::LogInfo() << "PrepareForShutdown:: prepForShutdownState notification was sent";
    }
}

}  // namespace tavri::prepare_for_shutdown
