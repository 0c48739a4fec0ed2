// Services played from their descriptions, with values a person writes as JSON: any consumed
// vehicle or platform service, offered in this process at the byte level of the binding, so
// that the values a scenario file gives reach the application exactly as a real service would
// send them. A scenario file names the services to play and what changes when:
//
// {
//   "services": [
//     { "service": "Immobilizer", "instance": "1",
//       "fields": { "info": [ { "elementId": 1, "vin": "WVWZZZ1JZXW000001" } ] },
//       "methods": { "Clear": { "output": [] } } }
//   ],
//   "schedule": [
//     { "at_ms": 2000, "service": "ClampControl", "member": "clamps",
//       "value": [ { "clampId": 1, "clampState": true } ] }
//   ]
// }
//
// A method's answer is {"output": [values]}, {"error": "ErrorName", "members": {...}},
// {"fail": true} (the caller sees a failed call) or {"silent": true} (never answered, until the
// service goes), or a list of such answers each with "when": the arguments it applies to (the
// members given must equal the call's); the first that fits answers, the default output when none
// does. Fields and methods left out answer their type's default value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/described.hpp"

namespace tdia::peer {

class DescribedService {
  public:
    // Builds the service with its fields and answers set from the scenario's entry for it; not
    // offered yet. Throws ValueError for an entry that does not fit the interface.
    DescribedService(const Catalog& catalog, const InterfaceInfo& interface, std::string instance,
                     const Json& entry);
    ~DescribedService();
    DescribedService(const DescribedService&) = delete;
    DescribedService& operator=(const DescribedService&) = delete;

    void Offer();
    void Withdraw();

    // A field's new value (stored and sent to the subscribers), an event sent once, or a
    // method's new answer; throws ValueError when the member or value does not fit.
    void Set(const std::string& member, const Json& value);

    const InterfaceInfo& Interface() const { return m_interface; }
    const std::string& Instance() const { return m_instance; }

    // Answers the method's calls with the output the handler gives for their arguments (run on
    // the server pool, outside the service's lock).
    void Handle(const std::string& method, std::function<Json(const Json& arguments)> handler);

    // Told of every call received: the method and its decoded arguments.
    void OnCall(std::function<void(const MethodInfo&, const Json&)> observer);

  private:
    struct State;
    const Catalog& m_catalog;
    const InterfaceInfo& m_interface;
    std::string m_instance;
    std::shared_ptr<State> m_state;
};

// A scenario played: its services offered until the player goes, its schedule run, and the
// changes that another process asks through the player's control service
// (tdia::peer::ScenarioPlayer, instance: this process's id) made.
class ScenarioPlayer {
  public:
    // Every line the player reports (a service offered, a change made, a call received).
    using Report = std::function<void(const std::string&)>;

    // Checks the whole scenario first: throws ValueError naming the service, member or entry
    // that does not fit, before anything is offered.
    ScenarioPlayer(const Catalog& catalog, const Json& scenario, Report report);
    ~ScenarioPlayer();
    ScenarioPlayer(const ScenarioPlayer&) = delete;
    ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

    // Offers the services, then the control service, and starts the schedule.
    void Start();

    // service: the name or full identifier, optionally followed by "/instance".
    void Set(const std::string& service, const std::string& member, const Json& value);

  private:
    DescribedService& Played(const std::string& service);
    void RunSchedule();

    struct Change {
        std::chrono::milliseconds at;
        std::string service;
        std::string member;
        Json value;
    };

    const Catalog& m_catalog;
    Report m_report;
    std::vector<std::unique_ptr<DescribedService>> m_services;
    std::vector<Change> m_schedule;
    std::unique_ptr<DescribedService> m_control;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping{false};
    std::thread m_scheduler;
};

}  // namespace tdia::peer
