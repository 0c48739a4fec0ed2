/*
 * Serves data identifier 0x0448 with one fixed record: Read consults no state and answers the same
 * zero number and empty byte vector every time. kLines is built with kEcho for both outputs, so
 * the construction, destruction, Cancel and Read lines are echoed.
 */
#include "services/programming_preconditions_did.hpp"

#include "interfaces/provided/provided_service.hpp"

namespace zul::services::diag::d_0448 {

namespace {
using Interface = DataIdentifier_ProgrammingPreconditions;
const tavri::diag::ServiceLines kLines{Interface::service_id, tavri::diag::LineOutput::kEcho,
                                       tavri::diag::LineOutput::kEcho};
}  // namespace

DataIdentifier_ProgrammingPreconditions_impl::DataIdentifier_ProgrammingPreconditions_impl()
    : DataIdentifier_ProgrammingPreconditionsSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                      tavri::diag::kParallelCalls} {
    kLines.Constructed();
}

DataIdentifier_ProgrammingPreconditions_impl::~DataIdentifier_ProgrammingPreconditions_impl() {
    kLines.Destroyed();
    // The offer is withdrawn after the destruction line, so no Read reaches the object while it is
    // torn down.
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_ProgrammingPreconditions_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_ProgrammingPreconditions_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    // Nothing defines the number: it is 0, and the byte vector stays empty, so the answer is
    // always 00 00 00 00 00.
    return qm::com::MakeReadyFuture(Interface::Read::Output{0, {}});
}

}  // namespace zul::services::diag::d_0448
