// Simulations of the services that the programming preconditions follow, each in a peer process
// of the in-process transport: the chassis velocity, the powertrain's display values and status,
// and the platform's programming pre-condition service.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "px/com/exceptions.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/types.h"
#include "qm/swl/ProgrammingPreCondition.h"
#include "support/wait.hpp"
#include "zul/services/chassis/Chassis.h"
#include "zul/services/powertrain/Powertrain.h"

namespace tdia::test {

using VelocityRecord = zul::services::chassis::datatypes::DT_velocityInfo_struct;
using DisplayValuesRecord = zul::services::powertrain::datatypes::DT_displayValues_struct;
using StatusRecord = zul::services::powertrain::datatypes::DT_status_struct;

// Sets the member when the value is given; leaves it absent otherwise.
template <class T>
void SetIfGiven(qm::com::optional<T>& member, const std::optional<T>& value) {
    if (value) {
        member = *value;
    }
}

// A velocity record of element 1; members left out are absent.
inline VelocityRecord Velocity(std::optional<std::uint32_t> valueType,
                               std::optional<std::uint32_t> logical,
                               std::optional<float> physical = std::nullopt,
                               std::optional<std::uint32_t> elementId = 1U) {
    VelocityRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.meanVelocityValueType, valueType);
    SetIfGiven(record.logicalVelocity, logical);
    SetIfGiven(record.physicalVelocity, physical);
    return record;
}

// A logical velocity that applies (value type 3).
inline VelocityRecord LogicalVelocity(std::uint32_t logical) {
    return Velocity(3U, logical);
}

inline DisplayValuesRecord PowertrainActive(std::optional<bool> active,
                                            std::optional<std::uint32_t> elementId = 1U) {
    DisplayValuesRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.isPowertrainActive, active);
    return record;
}

inline StatusRecord PropulsionState(std::optional<std::uint32_t> state,
                                    std::optional<std::uint32_t> elementId = 1U) {
    StatusRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.powertrainAndPropulsionState, state);
    return record;
}

// A skeleton built on the peer's pools, offered and withdrawn on demand.
template <class Skeleton>
class PeerService {
  public:
    PeerService(px::com::runtime::Peer_process& process, const std::string& instance) {
        px::com::runtime::Peer_process::Scope scope{process};
        m_skeleton = std::make_unique<Skeleton>(qm::com::runtime::Instance_id{instance},
                                                px::com::Method_call_processing_mode::kEvent);
    }

    void Offer() { m_skeleton->OfferService(); }
    void Withdraw() { m_skeleton->StopOfferService(); }
    Skeleton& operator*() { return *m_skeleton; }

  private:
    std::unique_ptr<Skeleton> m_skeleton;
};

// The chassis service: velocityInfo as the test sets it; every field starts empty.
class ChassisPeer : public PeerService<zul::services::chassis::skeleton::ChassisSkeleton> {
  public:
    explicit ChassisPeer(px::com::runtime::Peer_process& process, const std::string& instance = "1")
        : PeerService{process, instance} {
        auto& chassis = **this;
        chassis.axes.Update({});
        chassis.espSystemInfo.Update({});
        chassis.notifications.Update({});
        chassis.velocityInfo.Update({});
        chassis.wheels.Update({});
    }

    void SetVelocity(const std::vector<VelocityRecord>& records) {
        (**this).velocityInfo.Update(records);
    }
};

// The powertrain service: displayValues and status as the test sets them; every field starts
// empty.
class PowertrainPeer : public PeerService<zul::services::powertrain::skeleton::PowertrainSkeleton> {
  public:
    explicit PowertrainPeer(px::com::runtime::Peer_process& process,
                            const std::string& instance = "1")
        : PeerService{process, instance} {
        auto& powertrain = **this;
        powertrain.displayValues.Update({});
        powertrain.notifications.Update({});
        powertrain.status.Update({});
    }

    void SetDisplayValues(const std::vector<DisplayValuesRecord>& records) {
        (**this).displayValues.Update(records);
    }
    void SetStatus(const std::vector<StatusRecord>& records) { (**this).status.Update(records); }
};

// The programming pre-condition service. Each GetPreCondition is answered as the test last said:
// with a status (0 until told otherwise), with the service's application error, with an error
// reply that carries no payload, by a handler that throws, or not before the test releases it.
class PreConditionPeer {
  public:
    enum class Reply { kStatus, kServiceFailed, kErrorWithoutPayload, kHandlerThrows, kHold };
    using Output = qm::swl::ProgrammingPreCondition::GetPreCondition::Output;

    explicit PreConditionPeer(px::com::runtime::Peer_process& process,
                              const std::string& instance = "1") {
        px::com::runtime::Peer_process::Scope scope{process};
        m_service = std::make_unique<Service>(instance, *this);
    }

    void Offer() {
        m_service->OfferService();
        m_offered = true;
    }
    void Withdraw() {
        m_service->StopOfferService();
        m_offered = false;
    }
    bool Offered() const { return m_offered; }

    // How the following calls are answered; status is the answered or the error's byte.
    void Answer(Reply reply, std::uint8_t status = 0) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_reply = reply;
        m_status = status;
    }

    // Answers the oldest held call with the status.
    void ReleaseOldest(std::uint8_t status) {
        qm::com::Promise<Output> promise;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_held.empty()) {
                throw std::logic_error("no call is held");
            }
            promise = std::move(m_held.front());
            m_held.pop_front();
        }
        promise.set_value(Output{static_cast<qm::swl::types::PreConditionStatusType>(status)});
    }

    std::size_t Calls() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }
    std::size_t HeldCalls() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_held.size();
    }
    bool WaitForCalls(std::size_t count) const {
        return WaitUntil([&] { return Calls() >= count; });
    }
    void ResetCalls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_calls = 0;
    }

    // Runs at the start of every call, on the peer's thread.
    void OnCall(std::function<void()> observer) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_onCall = std::move(observer);
    }

  private:
    // An error reply under the service's error identifier but without the byte it must carry.
    class ErrorWithoutPayload : public px::com::Application_error_exception {
      public:
        const char* what() const noexcept override { return "error without payload"; }
        std::uint8_t error() const noexcept override {
            return qm::swl::ProgrammingPreCondition::ServiceFailed::error_id;
        }
        void serialize(px::com::someip::serialization::Serializer&) const override {}
    };

    class Service : public qm::swl::skeleton::ProgrammingPreConditionSkeleton {
      public:
        Service(const std::string& instance, PreConditionPeer& owner)
            : ProgrammingPreConditionSkeleton{qm::com::runtime::Instance_id{instance},
                                              px::com::Method_call_processing_mode::kEvent},
              m_owner{owner} {}
        ~Service() override { StopOfferService(); }

        qm::com::Future<Output> GetPreCondition() override { return m_owner.Call(); }

      private:
        PreConditionPeer& m_owner;
    };

    qm::com::Future<Output> Call() {
        std::function<void()> onCall;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            onCall = m_onCall;
        }
        if (onCall) {
            onCall();
        }
        qm::com::Promise<Output> promise;
        auto future = promise.get_future();
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_calls;
        const auto status = static_cast<qm::swl::types::PreConditionStatusType>(m_status);
        switch (m_reply) {
            case Reply::kStatus:
                promise.set_value(Output{status});
                break;
            case Reply::kServiceFailed:
                promise.set_exception(qm::swl::ProgrammingPreCondition::ServiceFailed{status});
                break;
            case Reply::kErrorWithoutPayload:
                promise.set_exception(ErrorWithoutPayload{});
                break;
            case Reply::kHandlerThrows:
                throw std::runtime_error("the pre-condition service failed");
            case Reply::kHold:
                m_held.push_back(std::move(promise));
                break;
        }
        return future;
    }

    mutable std::mutex m_mutex;
    Reply m_reply{Reply::kStatus};
    std::uint8_t m_status{0};
    std::size_t m_calls{0};
    std::function<void()> m_onCall;
    // Held calls go after the service: a call still held then fails as a broken promise.
    std::deque<qm::com::Promise<Output>> m_held;
    std::unique_ptr<Service> m_service;
    bool m_offered{false};
};

// The three services in one peer process, none offered yet. The process goes last.
struct VehiclePeers {
    px::com::runtime::Peer_process process;
    ChassisPeer chassis{process};
    PowertrainPeer powertrain{process};
    PreConditionPeer precondition{process};

    void OfferAll() {
        chassis.Offer();
        powertrain.Offer();
        precondition.Offer();
    }
};

}  // namespace tdia::test
