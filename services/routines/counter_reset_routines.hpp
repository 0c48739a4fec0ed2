// The counter-reset routines. The system keeps none of the counters they are named for, so
// nothing is reset: each routine answers every call at once and remembers nothing. They differ
// only in their names, which their generated skeletons carry.
#pragma once

#include "qm/com/future.h"
#include "services/immediate_answer.hpp"
#include "zul/services/diag/r_0f03/RoutineService_SecResetCounterFirewallAndEthernetPortStatistics.h"
#include "zul/services/diag/r_b118/RoutineService_ResetCounterInvalidSomeipSdSubscriptions.h"
#include "zul/services/diag/r_b119/RoutineService_ResetCounterInvalidSomeipSdMessages.h"
#include "zul/services/diag/r_b11a/RoutineService_ResetCounterInvalidSomeipMessages.h"
#include "zul/services/diag/r_b11b/RoutineService_ResetCounterInvalidSomeipMessagesMethodId.h"
#include "zul/services/diag/r_b11c/RoutineService_ResetCounterInvalidSomeipMessagesServiceId.h"
#include "zul/services/diag/r_b11d/RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion.h"
#include "zul/services/diag/r_b11e/RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion.h"

namespace zul::services::diag {

// The handlers of one counter-reset routine over its generated skeleton but Cancel: every call
// answers at once. RequestResults answers the one result byte as 0: no routine result stands
// behind it.
template <class Skeleton>
class CounterResetRoutineHandlers : public Skeleton {
    using Interface = typename Skeleton::ServiceInterface;

  public:
    using Skeleton::Skeleton;

    qm::com::Future<typename Interface::RequestResults::Output> RequestResults(
        const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        return tavri::diag::EchoAndAnswer<Interface, typename Interface::RequestResults>();
    }

    qm::com::Future<void> Start(const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        return tavri::diag::EchoAndAnswer<Interface, typename Interface::Start>();
    }

    qm::com::Future<void> Stop(const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        return tavri::diag::EchoAndAnswer<Interface, typename Interface::Stop>();
    }
};

template <class Skeleton>
using CounterResetRoutine = tavri::diag::EchoedService<CounterResetRoutineHandlers<Skeleton>>;

// clang-format off
namespace r_0f03 { using RoutineService_SecResetCounterFirewallAndEthernetPortStatistics_impl = CounterResetRoutine<skeleton::RoutineService_SecResetCounterFirewallAndEthernetPortStatisticsSkeleton>; }
namespace r_b118 { using RoutineService_ResetCounterInvalidSomeipSdSubscriptions_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipSdSubscriptionsSkeleton>; }
namespace r_b119 { using RoutineService_ResetCounterInvalidSomeipSdMessages_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipSdMessagesSkeleton>; }
namespace r_b11a { using RoutineService_ResetCounterInvalidSomeipMessages_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipMessagesSkeleton>; }
namespace r_b11b { using RoutineService_ResetCounterInvalidSomeipMessagesMethodId_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipMessagesMethodIdSkeleton>; }
namespace r_b11c { using RoutineService_ResetCounterInvalidSomeipMessagesServiceId_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipMessagesServiceIdSkeleton>; }
namespace r_b11d { using RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersionSkeleton>; }
namespace r_b11e { using RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion_impl = CounterResetRoutine<skeleton::RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersionSkeleton>; }
// clang-format on

}  // namespace zul::services::diag
