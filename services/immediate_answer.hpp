// Handlers of provided services that keep no value of their own: they echo the call and answer
// at once.
#pragma once

#include <string>
#include <type_traits>

#include "interfaces/provided/echo.hpp"
#include "px/com/types.h"
#include "px/dm/types.h"
#include "qm/com/future.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::diag {

// Echoes "<Interface>_impl: <word>" for the service with this identifier.
inline void EchoServiceLine(const char* serviceId, const char* word) {
    EchoLine(ImplementationName(serviceId) + ": " + word);
}

// Echoes the method's line and returns a satisfied future of a default-built result (no value
// for a method without result). Nothing stands behind these answers, so every member stays at its
// zero value and each answer keeps the fixed size of its record.
template <class Interface, class Method>
qm::com::Future<typename Method::Output> EchoAndAnswer() {
    using Output = typename Method::Output;
    qm::com::Promise<Output> promise;
    EchoServiceLine(Interface::service_id, Method::name);
    if constexpr (std::is_void_v<Output>) {
        promise.set_value();
    } else {
        promise.set_value(Output{});
    }
    return promise.get_future();
}

// A service of this kind over its handlers, which derive from the generated skeleton and answer
// with EchoAndAnswer; Cancel, which every such service has, is answered here. It holds no state,
// so parallel calls need no lock; the construction and the destruction are echoed like every
// call. It is the most derived class, so that its destructor
// withdraws the offer while the handlers are still whole: no call reaches a handler of an object
// that is half torn down.
template <class Handlers>
class EchoedService final : public Handlers {
    using Interface = typename Handlers::ServiceInterface;

  public:
    EchoedService()
        : Handlers{qm::com::runtime::Instance_id{Interface::default_instance},
                   px::com::Method_call_processing_mode::kEvent} {
        EchoServiceLine(Interface::service_id, "CONSTRUCTOR");
    }

    ~EchoedService() override {
        EchoServiceLine(Interface::service_id, "DESTRUCTOR");
        this->StopOfferService();
    }

    EchoedService(const EchoedService&) = delete;
    EchoedService& operator=(const EchoedService&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        return EchoAndAnswer<Interface, typename Interface::Cancel>();
    }
};

}  // namespace tavri::diag
