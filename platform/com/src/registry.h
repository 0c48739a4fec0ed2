// The discovery of offered instances within the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "px/com/binding/binding.h"

namespace px::com::binding::internal {

class Search;

class Registry {
  public:
    // Adds or removes an offer; every search of the service gets the new full list.
    void Add(const std::string& service, Offer offer);
    void Remove(const std::string& service, const std::shared_ptr<Endpoint>& endpoint);

    std::vector<Offer> Matching(const std::string& service, const std::string& instance) const;
    std::vector<std::pair<std::string, Offer>> All() const;

    // A new search gets the current list at once. The registry holds the search until it is
    // removed: a search runs until it is stopped, whether its handle is kept or not.
    void AddSearch(const std::shared_ptr<Search>& search);
    void RemoveSearch(const Search& search);

  private:
    void AnnounceLocked(const std::string& service);
    std::vector<Offer> MatchingLocked(const std::string& service,
                                      const std::string& instance) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Offer>> m_offers;
    std::map<std::string, std::vector<std::shared_ptr<Search>>> m_searches;
};

class Search : public FindRegistration, public std::enable_shared_from_this<Search> {
  public:
    Search(std::string service, std::string instance, FindHandler handler,
           std::shared_ptr<SerialExecutor> executor)
        : m_service{std::move(service)},
          m_instance{std::move(instance)},
          m_handler{std::move(handler)},
          m_executor{std::move(executor)},
          m_gate{"the find handler of " + m_service} {}

    const std::string& Service() const noexcept { return m_service; }
    const std::string& Instance() const noexcept { return m_instance; }

    // Queues one handler call with this list; calls run one after the other.
    void Deliver(std::vector<Offer> offers);
    void Stop() override;

  private:
    const std::string m_service;
    const std::string m_instance;
    const FindHandler m_handler;
    const std::shared_ptr<SerialExecutor> m_executor;
    HandlerGate m_gate;
};

}  // namespace px::com::binding::internal
