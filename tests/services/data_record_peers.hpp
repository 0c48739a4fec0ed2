// The vehicle's distance and time services as the extended-data-record elements read them: both
// offered from one peer process, each answering the Get of its field as the test chooses (the
// records set, never, or with a failure).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "support/get_answers.hpp"
#include "zul/services/distance/Distance.h"
#include "zul/services/time/Time.h"

namespace tdia::test {

using DistanceRecord = zul::services::distance::datatypes::DT_distances_struct;
using TimeRecord = zul::services::time::datatypes::DT_times_struct;

// A distance element; members given as std::nullopt stay absent.
inline DistanceRecord Distance(std::optional<std::uint32_t> type,
                               std::optional<std::uint64_t> value,
                               std::optional<std::uint32_t> status,
                               std::optional<std::uint32_t> qualifier) {
    DistanceRecord record;
    if (type)
        record.elementType = *type;
    if (value)
        record.value = *value;
    if (status)
        record.status = *status;
    if (qualifier)
        record.qualifier = *qualifier;
    return record;
}

// The usable mileage element: type 3, the value, qualifier 0.
inline DistanceRecord Mileage(std::uint64_t value) {
    return Distance(3U, value, std::nullopt, 0U);
}

// A time element of the type with the seconds since 1970, when given.
inline TimeRecord Time(std::optional<std::uint32_t> type, std::optional<std::int64_t> seconds) {
    TimeRecord record;
    if (type)
        record.elementType = *type;
    if (seconds)
        record.secondsSinceEpoch = *seconds;
    // Members that are not read, present so that they travel too.
    record.value1 = std::string{"UTC"};
    record.value5 = 7U;
    return record;
}

// One field of a service in a peer process whose Get the test answers; the service's other
// fields hold empty vectors.
template <class Skeleton, class FieldType, FieldType Skeleton::*FieldMember, class Records>
class OnDemandFieldPeer : public GetAnswers<Records> {
  public:
    OnDemandFieldPeer(px::com::runtime::Peer_process& process,
                      const std::function<void(Skeleton&)>& emptyOtherFields) {
        px::com::runtime::Peer_process::Scope scope{process};
        m_skeleton = std::make_unique<Skeleton>(qm::com::runtime::Instance_id{"1"},
                                                px::com::Method_call_processing_mode::kEvent);
        emptyOtherFields(*m_skeleton);
        auto& field = (*m_skeleton).*FieldMember;
        field.Update({});
        field.RegisterGetHandler([this] { return (*this)(); });
    }
    ~OnDemandFieldPeer() {
        m_skeleton->StopOfferService();
        m_skeleton.reset();
        this->DropUnanswered();
    }
    OnDemandFieldPeer(const OnDemandFieldPeer&) = delete;
    OnDemandFieldPeer& operator=(const OnDemandFieldPeer&) = delete;

    void Offer() { m_skeleton->OfferService(); }
    void Withdraw() { m_skeleton->StopOfferService(); }

  private:
    std::unique_ptr<Skeleton> m_skeleton;
};

using DistanceSkeleton = zul::services::distance::skeleton::DistanceSkeleton;
using TimeSkeleton = zul::services::time::skeleton::TimeSkeleton;
using DistancePeer = OnDemandFieldPeer<DistanceSkeleton, decltype(DistanceSkeleton::distances),
                                       &DistanceSkeleton::distances, std::vector<DistanceRecord>>;
using TimePeer = OnDemandFieldPeer<TimeSkeleton, decltype(TimeSkeleton::times),
                                   &TimeSkeleton::times, std::vector<TimeRecord>>;

// Both services in one peer process, not offered yet. The process goes last.
struct DataRecordPeers {
    px::com::runtime::Peer_process process;
    DistancePeer distance{process,
                          [](DistanceSkeleton& service) { service.notifications.Update({}); }};
    TimePeer time{process, [](TimeSkeleton& service) { service.timeSettings.Update({}); }};
};

}  // namespace tdia::test
