/*
 * Asks the package manager for its installed clusters or for one cluster's executables, and waits
 * for the answer no longer than the Read's deadline through the shared PeerWaits. Versions and
 * Executables each wrap their proxy call in a lambda and pass it to Answer. Answer makes the call
 * and waits, then either returns the answer's list or logs why none came and throws NoAnswer.
 */
#include "services/package_manager_calls.hpp"

#include <cstdint>
#include <utility>

#include "ara/log/logging.h"

namespace tavri::diag::packagemanagement {

using Interface = ara::ucm::PackageManagement;

PackageManagerCalls::PackageManagerCalls(tavri::tools::PeerWaits& waits,
                                         std::chrono::steady_clock::duration bound,
                                         std::string caller)
    : m_waits{waits}, m_bound{bound}, m_caller{std::move(caller)} {}

SwInfoList PackageManagerCalls::Versions(PackageManagementProxy& proxy, Deadline deadline) const {
    return Answer<Interface::GetVersions::Output>([&proxy] { return proxy.GetVersions(); },
                                                  Interface::GetVersions::name, deadline);
}

SwInfoList PackageManagerCalls::Executables(PackageManagementProxy& proxy,
                                            const std::string& cluster, Deadline deadline) const {
    return Answer<Interface::GetExecutables::Output>(
        [&proxy, &cluster] { return proxy.GetExecutables(cluster); },
        Interface::GetExecutables::name, deadline);
}

template <class Output, class Call>
SwInfoList PackageManagerCalls::Answer(Call&& call, const char* method, Deadline deadline) const {
    // The deadline is shared by the whole Read, so a later call in the same Read gets only what
    // the earlier ones left: a 500 ms bound with 350 ms already used leaves 150 ms.
    const auto left = deadline - std::chrono::steady_clock::now();
    auto result = tavri::tools::PeerWaitResult::kTimedOut;
    // With no time left, the call is never made, and only then is Stopped asked; a stop during the
    // wait already shows in result.
    if (left > std::chrono::steady_clock::duration::zero()) {
        qm::com::Future<Output> future = call();
        result = m_waits.Wait(future, left);
        // Any result other than kAnswered falls through: kTimedOut goes to the error line, and
        // every other result goes to the stop line.
        if (result == tavri::tools::PeerWaitResult::kAnswered) {
            // get rethrows what the call itself failed with, so such a failure leaves Answer as
            // that exception rather than as NoAnswer.
            return future.get().dataElement1;
        }
    } else if (m_waits.Stopped()) {
        result = tavri::tools::PeerWaitResult::kStopped;
    }
    if (result == tavri::tools::PeerWaitResult::kTimedOut) {
        // The line reports the Read's whole bound, not the time this one call had left.
        ara::log::LogError()
            << m_caller + ": No answer from PackageManagement to " + method + " within"
            << static_cast<std::uint32_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(m_bound).count())
            << "ms";
        throw NoAnswer(std::string{"PackageManagement did not answer "} + method + " in time");
    }
    ara::log::LogWarn() << m_caller +
                               ": Stopping: no longer waiting for PackageManagement to "
                               "answer " +
                               method;
    throw NoAnswer(std::string{"no longer waiting for "} + method + ": the service is stopping");
}

}  // namespace tavri::diag::packagemanagement
