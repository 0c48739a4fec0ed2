// The network, transport-security and SOME/IP counter data identifiers. The system keeps none of
// these counters, addresses or certificate states, so each identifier answers a record of its
// fixed shape with every member zero; they differ only in their names and record shapes, which
// their generated skeletons carry.
#pragma once

#include "qm/com/future.h"
#include "services/immediate_answer.hpp"
#include "zul/services/diag/d_1110/DataIdentifier_TransportLayerSecurityExtensionForbidden.h"
#include "zul/services/diag/d_b001/DataIdentifier_SecDroppedFramesEthernetPort.h"
#include "zul/services/diag/d_b002/DataIdentifier_SecTxFramesEthernetPort.h"
#include "zul/services/diag/d_b003/DataIdentifier_SecRxFramesEthernetPort.h"
#include "zul/services/diag/d_b004/DataIdentifier_SecTxBytesEthernetPort.h"
#include "zul/services/diag/d_b005/DataIdentifier_SecRxBytesEthernetPort.h"
#include "zul/services/diag/d_b006/DataIdentifier_SecFilteredPacketsAboveLayer3.h"
#include "zul/services/diag/d_b03b/DataIdentifier_NetworkAddress.h"
#include "zul/services/diag/d_b03f/DataIdentifier_TransportLayerSecurityCertificateVerificationFailed.h"
#include "zul/services/diag/d_b103/DataIdentifier_SomeipCounterInvalidSomeipSubscriptions.h"
#include "zul/services/diag/d_b104/DataIdentifier_SomeipCounterInvalidSomeipSdMessages.h"
#include "zul/services/diag/d_b105/DataIdentifier_SomeipCounterInvalidSomeipMessages.h"
#include "zul/services/diag/d_b107/DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId.h"
#include "zul/services/diag/d_b108/DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId.h"
#include "zul/services/diag/d_b109/DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion.h"
#include "zul/services/diag/d_b10a/DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion.h"

namespace zul::services::diag {

// The Read handler of one counter data identifier over its generated skeleton: it answers at
// once with a zero record of the identifier's shape.
template <class Skeleton>
class CounterDataIdentifierHandlers : public Skeleton {
    using Interface = typename Skeleton::ServiceInterface;

  public:
    using Skeleton::Skeleton;

    // Overrides the skeleton's Read and ignores the call's meta information, so every request gets
    // the same answer whoever sends it. The handler keeps no state. Neither a counter nor anything
    // from the request enters the answer, so concurrent Reads share nothing and nothing needs
    // resetting between calls. Interface is the skeleton's own service interface, so the output
    // type follows each identifier's record shape without any code specific to one identifier.
    qm::com::Future<typename Interface::Read::Output> Read(
        const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        // The whole answer comes from EchoAndAnswer, given the interface and its Read method as
        // template arguments and no values, and its future goes straight back to the caller. Every
        // identifier built from this template runs this one line, so any change here changes the
        // answer of all of them at once.
        return tavri::diag::EchoAndAnswer<Interface, typename Interface::Read>();
    }
};

// Each identifier below is this alias over its own generated skeleton, sixteen in all, so they
// share one handler and differ only in the skeleton. The handler class inherits the skeleton's
// constructors, and the service owner builds each of them from the list of services alone, that
// is, with no arguments of its own. The owner names them by the *_impl aliases in the numbered
// namespaces, so renaming one means renaming its member type there as well.
template <class Skeleton>
using CounterDataIdentifier = tavri::diag::EchoedService<CounterDataIdentifierHandlers<Skeleton>>;

// clang-format off
namespace d_1110 { using DataIdentifier_TransportLayerSecurityExtensionForbidden_impl = CounterDataIdentifier<skeleton::DataIdentifier_TransportLayerSecurityExtensionForbiddenSkeleton>; }
namespace d_b001 { using DataIdentifier_SecDroppedFramesEthernetPort_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecDroppedFramesEthernetPortSkeleton>; }
namespace d_b002 { using DataIdentifier_SecTxFramesEthernetPort_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecTxFramesEthernetPortSkeleton>; }
namespace d_b003 { using DataIdentifier_SecRxFramesEthernetPort_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecRxFramesEthernetPortSkeleton>; }
namespace d_b004 { using DataIdentifier_SecTxBytesEthernetPort_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecTxBytesEthernetPortSkeleton>; }
namespace d_b005 { using DataIdentifier_SecRxBytesEthernetPort_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecRxBytesEthernetPortSkeleton>; }
namespace d_b006 { using DataIdentifier_SecFilteredPacketsAboveLayer3_impl = CounterDataIdentifier<skeleton::DataIdentifier_SecFilteredPacketsAboveLayer3Skeleton>; }
namespace d_b03b { using DataIdentifier_NetworkAddress_impl = CounterDataIdentifier<skeleton::DataIdentifier_NetworkAddressSkeleton>; }
namespace d_b03f { using DataIdentifier_TransportLayerSecurityCertificateVerificationFailed_impl = CounterDataIdentifier<skeleton::DataIdentifier_TransportLayerSecurityCertificateVerificationFailedSkeleton>; }
namespace d_b103 { using DataIdentifier_SomeipCounterInvalidSomeipSubscriptions_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipSubscriptionsSkeleton>; }
namespace d_b104 { using DataIdentifier_SomeipCounterInvalidSomeipSdMessages_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipSdMessagesSkeleton>; }
namespace d_b105 { using DataIdentifier_SomeipCounterInvalidSomeipMessages_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipMessagesSkeleton>; }
namespace d_b107 { using DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodIdSkeleton>; }
namespace d_b108 { using DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceIdSkeleton>; }
namespace d_b109 { using DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersionSkeleton>; }
namespace d_b10a { using DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion_impl = CounterDataIdentifier<skeleton::DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersionSkeleton>; }
// clang-format on

}  // namespace zul::services::diag
