// The SOME/IP network binding on vsomeip: the instances a deployment file puts on the network are
// found, called and subscribed to, or offered, through it; every other instance stays with the
// local transport. Only the runtime uses this.
#pragma once

#include <cstdint>
#include <memory>

#include "px/com/binding/binding.h"

namespace px::com::binding::internal {
class Registry;
struct Pools;
}  // namespace px::com::binding::internal

namespace px::com::network {

class NetworkBinding {
  public:
    // Starts the binding when the platform setting names a deployment file that puts anything on
    // the network; null otherwise. A file that cannot be used throws DeploymentError.
    static std::unique_ptr<NetworkBinding> StartFromSetting(binding::internal::Registry& registry,
                                                            binding::internal::Pools& pools);
    virtual ~NetworkBinding() = default;

    // A server port of this process is offered or withdrawn: if the deployment puts its
    // instance on the network, it is offered or withdrawn there too.
    virtual void Offered(const std::shared_ptr<binding::ServerPort>& port) = 0;
    virtual void Withdrawn(const binding::ServerPort& port) = 0;
};

// SOME/IP return codes a receiving stack accepts: the reply codes the runtime uses above 0x7F
// travel as the protocol's own codes of the same meaning, and come back as the runtime's codes.
std::uint8_t WireReturnCode(std::uint8_t replyCode);
std::uint8_t ReplyCodeFromWire(std::uint8_t returnCode);

}  // namespace px::com::network
