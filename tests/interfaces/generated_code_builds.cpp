// Builds every generated proxy and skeleton with the runtime's typed front ends: constructors,
// member initialisers and the forwarding of each method entry are compiled here. Nothing calls
// this code.
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/immobilizer/Immobilizer.h"

namespace {

using px::dm::types::MetaInfoType;
namespace conversation = px::dm::diagnosticconversation;
namespace clampcontrol = zul::services::clampcontrol;
namespace immobilizer = zul::services::immobilizer;
namespace d_f1b4 = zul::services::diag::d_f1b4;
using F1b4 = d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;

class F1b4Implementation
    : public d_f1b4::skeleton::DataIdentifier_TechnicalSpecificationsVersionSkeleton {
  public:
    using DataIdentifier_TechnicalSpecificationsVersionSkeleton::
        DataIdentifier_TechnicalSpecificationsVersionSkeleton;

    qm::com::Future<void> Cancel(const MetaInfoType&) override {
        return qm::com::MakeReadyFuture();
    }
    qm::com::Future<F1b4::Read::Output> Read(const MetaInfoType&) override {
        qm::com::Promise<F1b4::Read::Output> promise;
        promise.set_exception(
            F1b4::UDSServiceFailed{px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
        return promise.get_future();
    }
};

class ConversationPeer : public conversation::skeleton::DiagnosticConversationSkeleton {
  public:
    using DiagnosticConversationSkeleton::DiagnosticConversationSkeleton;

    qm::com::Future<void> Cancel() override { return qm::com::MakeReadyFuture(); }
};

}  // namespace

void BuildEveryGeneratedProxyAndSkeleton(const px::com::Handle_type& handle) {
    const qm::com::runtime::Instance_id instance{"1"};
    const auto mode = px::com::Method_call_processing_mode::kEvent;

    clampcontrol::proxy::ClampControlProxy clamps{handle};
    clamps.clamps.Subscribe(px::com::Event_cache_update_policy::kLastN, 1);
    static_cast<void>(clamps.specialStates.Get());
    clampcontrol::skeleton::ClampControlSkeleton clampsPeer{instance, mode};
    clampsPeer.clamps.Update({});

    immobilizer::proxy::ImmobilizerProxy immobilizerProxy{handle};
    static_cast<void>(immobilizerProxy.info.GetCachedSamples());
    immobilizer::skeleton::ImmobilizerSkeleton immobilizerPeer{instance, mode};
    immobilizerPeer.info.Update({});

    conversation::proxy::DiagnosticConversationProxy conversations{handle};
    static_cast<void>(conversations.Cancel());
    static_cast<void>(conversations.Status.Get());
    ConversationPeer conversationPeer{instance, mode};
    conversationPeer.Status.Update({});

    d_f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy diagnosticManager{handle};
    static_cast<void>(diagnosticManager.Read(MetaInfoType{}));
    static_cast<void>(diagnosticManager.Cancel(MetaInfoType{}));
    F1b4Implementation implementation{instance, mode};
}
