// Test support for provided services: play the Diagnostic Manager, with generated proxies or
// with raw request bytes to see exactly what goes over the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ara/com/internal/proxy.h"
#include "px/com/types.h"
#include "qm/com/runtime/instance_id.h"

namespace tdia::test {

struct RawReply {
    std::uint8_t code{0xFF};
    std::vector<std::uint8_t> payload;

    friend bool operator==(const RawReply& a, const RawReply& b) {
        return a.code == b.code && a.payload == b.payload;
    }
    friend void PrintTo(const RawReply& reply, std::ostream* out) {
        *out << "code 0x" << std::hex << static_cast<int>(reply.code) << ", payload";
        for (const auto byte : reply.payload) {
            *out << ' ' << static_cast<int>(byte);
        }
        *out << std::dec;
    }
};

// Sends the payload to a method of the instance behind the handle and waits for the reply. The
// default wait is long: under ThreadSanitizer on a loaded machine a reply that parallel callers
// hold up took more than 5 s; only a reply that never comes should end it.
RawReply CallRaw(const px::com::Handle_type& handle, std::uint32_t descriptionWord,
                 std::uint16_t methodId, const std::vector<std::uint8_t>& payload,
                 std::chrono::milliseconds timeout = std::chrono::seconds{30});

// Makes each call `times` times, each call on a thread of its own and all of them at once, while
// `meanwhile` runs over and over on one more thread (with the number of its pass), until the
// calls are done. Answers every reply.
std::vector<RawReply> CallInParallel(const std::vector<std::function<RawReply()>>& calls, int times,
                                     const std::function<void(std::uint32_t pass)>& meanwhile);

// The request of a provided diagnostic method whose only argument is the meta information.
std::vector<std::uint8_t> MetaOnlyRequest();

// The one offered instance of the interface; throws when there is none or several.
template <class Interface>
px::com::Handle_type FindOne(const std::string& instance = Interface::default_instance) {
    auto handles = ara::com::internal::proxy::Proxy<Interface>::FindService(
        qm::com::runtime::Instance_id{instance});
    if (handles.size() != 1) {
        throw std::runtime_error("expected one offered instance " + instance + " of " +
                                 Interface::service_id + ", found " +
                                 std::to_string(handles.size()));
    }
    return handles.front();
}

// Calls a method whose only argument is the meta information, with an empty map.
template <class Interface, class Method>
RawReply CallMetaOnly(const std::string& instance = Interface::default_instance) {
    return CallRaw(FindOne<Interface>(instance), Interface::description_word, Method::method_id,
                   MetaOnlyRequest());
}

// A provided service of a table of services under test: offer() builds and offers it (dropping
// the result withdraws and destroys it); call() sends raw request bytes to its one instance.
struct ServiceUnderTest {
    std::string implementation;  // the implementation class name that its texts start with
    std::function<std::shared_ptr<void>()> offer;
    std::function<RawReply(std::uint16_t methodId, const std::vector<std::uint8_t>& request)> call;
};

// Test names and failure reports show the row by its implementation name.
inline void PrintTo(const ServiceUnderTest& service, std::ostream* out) {
    *out << service.implementation;
}

template <class Implementation>
ServiceUnderTest MakeServiceUnderTest(std::string implementation) {
    using Interface = typename Implementation::ServiceInterface;
    return ServiceUnderTest{std::move(implementation),
                            [] {
                                auto service = std::make_shared<Implementation>();
                                service->OfferService();
                                return std::static_pointer_cast<void>(service);
                            },
                            [](std::uint16_t methodId, const std::vector<std::uint8_t>& request) {
                                return CallRaw(FindOne<Interface>(), Interface::description_word,
                                               methodId, request);
                            }};
}

}  // namespace tdia::test
