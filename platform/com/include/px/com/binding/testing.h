// For tests only: what the cross-process transport of this process holds for clients, so that a
// test can check that nothing is held longer than a client needs it.
#pragma once

#include <cstddef>

namespace px::com::binding::testing {

struct HeldClients {
    // This process's client ports that the connections to other processes remember, to bring
    // them their replies and notifications.
    std::size_t localClients{0};
    // The same ports as the other processes' instances remember them, to tell them of the loss.
    std::size_t endpointUsers{0};
    // Other processes' clients that this process's instances answer or notify.
    std::size_t remoteClients{0};
};

// All zero when the process has no cross-process transport.
HeldClients CountHeldClients();

}  // namespace px::com::binding::testing
