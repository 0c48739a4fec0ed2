#include "services/package_manager_calls.hpp"

#include <cstdint>
#include <utility>

#include "ara/log/logging.h"

namespace tavri::diag::packagemanagement {

PackageManagerCalls::PackageManagerCalls(tavri::tools::PeerWaits& waits,
                                         std::chrono::steady_clock::duration bound,
                                         std::string caller)
    : m_waits{waits}, m_bound{bound}, m_caller{std::move(caller)} {}

SwInfoList PackageManagerCalls::Versions(PackageManagementProxy& proxy) const {
    return Answer(proxy.GetVersions(), ara::ucm::PackageManagement::GetVersions::name);
}

SwInfoList PackageManagerCalls::Executables(PackageManagementProxy& proxy,
                                            const std::string& cluster) const {
    return Answer(proxy.GetExecutables(cluster), ara::ucm::PackageManagement::GetExecutables::name);
}

template <class Output>
SwInfoList PackageManagerCalls::Answer(qm::com::Future<Output> future, const char* method) const {
    switch (m_waits.Wait(future, m_bound)) {
        case tavri::tools::PeerWaitResult::kAnswered:
            return future.get().dataElement1;
        case tavri::tools::PeerWaitResult::kTimedOut:
            ara::log::LogError()
                << m_caller + ": No answer from PackageManagement to " + method + " within"
                << static_cast<std::uint32_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(m_bound).count())
                << "ms";
            throw NoAnswer(std::string{"PackageManagement did not answer "} + method + " in time");
        case tavri::tools::PeerWaitResult::kStopped:
            break;
    }
    ara::log::LogWarn() << m_caller +
                               ": Stopping: no longer waiting for PackageManagement to "
                               "answer " +
                               method;
    throw NoAnswer(std::string{"no longer waiting for "} + method + ": the service is stopping");
}

}  // namespace tavri::diag::packagemanagement
