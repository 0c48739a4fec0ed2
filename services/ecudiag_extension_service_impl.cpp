#include "services/ecudiag_extension_service_impl.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace tavri::diag::ecudiag_extension_service {

namespace {

using Service = ara::com::internal::skeleton::SkeletonBase;

// Takes the moved services out of the order and puts them back, in the order given, behind the
// service `after`, or at the front where `after` is null.
void MoveBehind(std::vector<Service*>& order, std::initializer_list<Service*> moved,
                Service* after) {
    const auto isMoved = [&moved](Service* service) {
        return std::find(moved.begin(), moved.end(), service) != moved.end();
    };
    order.erase(std::remove_if(order.begin(), order.end(), isMoved), order.end());
    auto place = order.begin();
    if (after != nullptr) {
        place = std::next(std::find(order.begin(), order.end(), after));
    }
    order.insert(place, moved);
}

}  // namespace

ecudiag_extension_service_impl::ecudiag_extension_service_impl(
    tavri::diag::ProductionModeMgr& productionMode, tavri::diag::ImmobilizerMgr& immobilizer,
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : m_logger{ara::log::CreateLogger("EXTN", "ECU_DIAG Extension Service")},
      m_productionMode{productionMode},
      m_immobilizer{immobilizer},
      m_reader{reader},
      m_preconditions{std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>(m_peerWaits)} {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ECU_DIAG Extension services CONSTRUCTOR";
    offerService();
}

ecudiag_extension_service_impl::~ecudiag_extension_service_impl() {
    // Withdrawal waits for running handlers: none may still be waiting for a peer by then.
    m_peerWaits.Stop();
    stopOfferService();
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ECU_DIAG Extension services DESTRUCTOR";
}

// By identifier: the mileage, time-indication and time-stamp elements, 0x0261, 0x019C, 0xB03B,
// 0xF1B6, 0xB10A ... 0xB103, 0xB03F, 0x1110, 0xB006 ... 0xB001, 0x01AF, 0xF17C, 0xF190, 0xF197,
// 0xF1AA, 0xF1AF, 0xF1B4, 0x0441, 0x01A7, 0x0448, 0x01A6, routine 0x0203, routines 0xB11E ...
// 0xB118, routine 0x0F03, security access, service validation.
std::vector<ecudiag_extension_service_impl::Service*> ecudiag_extension_service_impl::OfferOrder() {
    auto order = m_services;
    MoveBehind(order, {m_mileage.Get(), m_timeIndication.Get(), m_timeStamp.Get()}, nullptr);
    MoveBehind(order, {m_systemIdentification.Get()}, m_networkAddress.Get());
    MoveBehind(order, {m_swclIdentification.Get()}, m_programmingPreconditions.Get());
    return order;
}

// By identifier: 0x0261 ... routine 0x0F03, security access, the mileage, time-indication and
// time-stamp elements, service validation.
std::vector<ecudiag_extension_service_impl::Service*>
ecudiag_extension_service_impl::WithdrawalOrder() {
    auto order = OfferOrder();
    MoveBehind(order, {m_mileage.Get(), m_timeIndication.Get(), m_timeStamp.Get()},
               m_securityAccess.Get());
    return order;
}

void ecudiag_extension_service_impl::offerService() {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ecudiag_extension_service_impl start OfferServices ";
    for (auto* service : OfferOrder()) {
        service->OfferService();
    }
}

void ecudiag_extension_service_impl::stopOfferService() {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ecudiag_extension_service_impl start StopOfferServices ";
    for (auto* service : WithdrawalOrder()) {
        service->StopOfferService();
    }
}

}  // namespace tavri::diag::ecudiag_extension_service
