// Handlers of provided services that keep no value of their own: they echo the call and answer
// at once.
#pragma once

#include <string>
#include <type_traits>

#include "qm/com/future.h"
#include "services/echo.hpp"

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

}  // namespace tavri::diag
