#include <algorithm>
#include <iterator>

#include "internal.h"
#include "registry.h"
#include "transport.h"

namespace px::com::binding {

namespace internal {

void Registry::Add(const std::string& service, Offer offer) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_offers[service].push_back(std::move(offer));
    AnnounceLocked(service);
}

void Registry::Remove(const std::string& service, const std::shared_ptr<Endpoint>& endpoint) {
    std::lock_guard<std::mutex> lock{m_mutex};
    auto found = m_offers.find(service);
    if (found == m_offers.end()) {
        return;
    }
    auto& offers = found->second;
    const auto before = offers.size();
    offers.erase(std::remove_if(offers.begin(), offers.end(),
                                [&](const Offer& offer) { return offer.endpoint == endpoint; }),
                 offers.end());
    if (offers.size() != before) {
        AnnounceLocked(service);
    }
}

std::vector<Offer> Registry::Matching(const std::string& service,
                                      const std::string& instance) const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return MatchingLocked(service, instance);
}

std::vector<std::pair<std::string, Offer>> Registry::All() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    std::vector<std::pair<std::string, Offer>> all;
    for (const auto& service : m_offers) {
        for (const auto& offer : service.second) {
            all.emplace_back(service.first, offer);
        }
    }
    return all;
}

std::vector<Offer> Registry::MatchingLocked(const std::string& service,
                                            const std::string& instance) const {
    std::vector<Offer> result;
    const auto found = m_offers.find(service);
    if (found == m_offers.end()) {
        return result;
    }
    for (const auto& offer : found->second) {
        if (instance == "*" || offer.instance == instance) {
            result.push_back(offer);
        }
    }
    return result;
}

void Registry::AddSearch(const std::shared_ptr<Search>& search) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_searches[search->Service()].push_back(search);
    search->Deliver(MatchingLocked(search->Service(), search->Instance()));
}

void Registry::RemoveSearch(const Search& search) {
    // The search, and with it its handler and what the handler holds, may go with its entry:
    // that happens after the lock is released, since a handler's state may use the registry
    // when it goes.
    std::vector<std::shared_ptr<Search>> removed;
    std::lock_guard<std::mutex> lock{m_mutex};
    auto found = m_searches.find(search.Service());
    if (found == m_searches.end()) {
        return;
    }
    auto& searches = found->second;
    const auto kept = std::stable_partition(
        searches.begin(), searches.end(),
        [&](const std::shared_ptr<Search>& entry) { return entry.get() != &search; });
    std::move(kept, searches.end(), std::back_inserter(removed));
    searches.erase(kept, searches.end());
    if (searches.empty()) {
        m_searches.erase(found);
    }
}

// Called with the lock held, so that the lists reach every search in the order of the changes.
void Registry::AnnounceLocked(const std::string& service) {
    const auto found = m_searches.find(service);
    if (found == m_searches.end()) {
        return;
    }
    for (const auto& search : found->second) {
        search->Deliver(MatchingLocked(service, search->Instance()));
    }
}

void Search::Deliver(std::vector<Offer> offers) {
    m_executor->Post([self = shared_from_this(), offers = std::move(offers)]() mutable {
        self->m_gate.Run([&] { self->m_handler(std::move(offers)); });
    });
}

void Search::Stop() {
    TheRegistry().RemoveSearch(*this);
    m_gate.Close();
    Trace("find stopped", {{"service", m_service}, {"instance", m_instance}});
}

}  // namespace internal

std::shared_ptr<FindRegistration> StartFind(const std::string& service, const std::string& instance,
                                            FindHandler handler) {
    auto& pools = internal::CurrentPools();
    auto search = std::make_shared<internal::Search>(service, instance, std::move(handler),
                                                     internal::MakeSerialExecutor(pools.client));
    internal::Trace("find started", {{"service", service}, {"instance", instance}});
    internal::TheRegistry().AddSearch(search);
    return search;
}

std::vector<Offer> Find(const std::string& service, const std::string& instance) {
    return internal::TheRegistry().Matching(service, instance);
}

std::vector<std::pair<std::string, Offer>> ListOffers() {
    return internal::TheRegistry().All();
}

std::string RuntimeDirectory() {
    const auto* transport = internal::TheTransport();
    return transport == nullptr ? std::string{} : transport->Directory();
}

}  // namespace px::com::binding
