#include "ara/com/internal/proxy.h"
#include "ara/com/internal/skeleton.h"
#include "internal.h"

namespace px::com {

Handle_type::Handle_type(std::string service, qm::com::runtime::Instance_id instance,
                         std::shared_ptr<binding::Endpoint> endpoint)
    : m_service{std::move(service)},
      m_instance{std::move(instance)},
      m_endpoint{std::move(endpoint)} {}

}  // namespace px::com

namespace ara::com::internal::proxy::detail {

px::com::Find_service_handle StartFind(const std::string& service,
                                       px::com::FindServiceHandler handler,
                                       const qm::com::runtime::Instance_id& instance) {
    auto registration = px::com::binding::StartFind(
        service, instance.to_string(),
        [service, handler = std::move(handler)](std::vector<px::com::binding::Offer> offers) {
            px::com::ServiceHandleContainer handles;
            handles.reserve(offers.size());
            for (auto& offer : offers) {
                handles.emplace_back(service, qm::com::runtime::Instance_id{offer.instance},
                                     std::move(offer.endpoint));
            }
            handler(std::move(handles));
        });
    return px::com::Find_service_handle{std::move(registration)};
}

void StopFind(const px::com::Find_service_handle& handle) {
    if (handle.Registration()) {
        handle.Registration()->Stop();
    }
}

px::com::ServiceHandleContainer Find(const std::string& service,
                                     const qm::com::runtime::Instance_id& instance) {
    px::com::ServiceHandleContainer handles;
    for (auto& offer : px::com::binding::Find(service, instance.to_string())) {
        handles.emplace_back(service, qm::com::runtime::Instance_id{offer.instance},
                             std::move(offer.endpoint));
    }
    return handles;
}

std::shared_ptr<px::com::binding::ClientPort> Connect(const px::com::Handle_type& handle,
                                                      std::uint32_t descriptionWord) {
    return px::com::binding::ClientPort::Create(handle.Endpoint(), descriptionWord);
}

void ReportDroppedSample(const std::string& member, const char* reason) {
    px::com::binding::internal::Incident(ara::log::LogLevel::kWarn, "sample dropped",
                                         {{"member", member}, {"reason", reason}});
}

}  // namespace ara::com::internal::proxy::detail

namespace ara::com::internal::skeleton::detail {

void ReportHandlerFailure(const std::string& service, const char* method, const char* reason) {
    px::com::binding::internal::Incident(
        ara::log::LogLevel::kError, "method handler failed",
        {{"service", service}, {"method", method}, {"reason", reason}});
}

}  // namespace ara::com::internal::skeleton::detail
