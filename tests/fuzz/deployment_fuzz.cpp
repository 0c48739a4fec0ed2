// Arbitrary bytes as a deployment file. Refusing them with the deployment's own error is fine;
// crashing, hanging or throwing anything else is not. A file that is accepted must describe what
// it puts on the network consistently: every entry on the network is found again by its interface
// and instance, with identifiers that map back to the ones they came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "px/com/network/deployment.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "deployment: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace px::com::network;
    Deployment deployment;
    try {
        deployment = ParseDeployment(std::string_view{reinterpret_cast<const char*>(data), size});
    } catch (const DeploymentError&) {
        return 0;
    }
    for (const auto& service : deployment.services) {
        const auto* found = deployment.Find(service.interface, service.instance);
        if (service.someip != (found == &service)) {
            Fail("an entry is not found by its interface and instance");
        }
        if (!service.someip) {
            continue;
        }
        if (service.serviceId == 0 || service.serviceId >= 0xFFFE || service.instanceId == 0 ||
            service.instanceId == 0xFFFF || service.port == 0) {
            Fail("a reserved identifier or port was accepted");
        }
        for (const auto& method : service.methods) {
            if (service.LocalMethod(service.NetworkMethod(method.first)) != method.first) {
                Fail("a method does not map back");
            }
        }
        for (const auto& event : service.events) {
            if (service.LocalEvent(service.NetworkEvent(event.first).eventId) != event.first) {
                Fail("an event does not map back");
            }
        }
    }
    return 0;
}
