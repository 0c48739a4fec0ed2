// The two questions that data identifiers ask the platform's package manager inside a Read: which
// software clusters are installed, and which executables a cluster holds. Each answer is waited
// for at most a bound, and not at all once the owner of the waits has begun to stop: a package
// manager that never answers must not keep server threads, nor hold up the withdrawal of the
// services, which waits for their running handlers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/ucm/PackageManagement.h"
#include "px/com/exceptions.h"

namespace tavri::diag::packagemanagement {

using SwInfoList = std::vector<ara::stdtypes::SwInfoType>;
using PackageManagementProxy = ara::ucm::proxy::PackageManagementProxy;

// No answer came within the bound, or the waits were stopped first. The call stays pending on
// its proxy until the package manager answers or the proxy goes.
class NoAnswer : public px::com::Transport_exception {
  public:
    using px::com::Transport_exception::Transport_exception;
};

class PackageManagerCalls {
  public:
    // caller: the name that begins the lines written about a missing answer.
    PackageManagerCalls(tavri::tools::PeerWaits& waits, std::chrono::steady_clock::duration bound,
                        std::string caller);

    // The installed software clusters, in the order the package manager sends them.
    SwInfoList Versions(PackageManagementProxy& proxy) const;
    // The executables of the cluster of that name.
    SwInfoList Executables(PackageManagementProxy& proxy, const std::string& cluster) const;

    // Both throw what the call failed with (px::com::Service_not_available_exception at once when
    // the service has gone), and NoAnswer, a transport failure, when no answer came within the
    // bound or the waits were stopped: a missing answer fails the Read as a failed transport does.

  private:
    template <class Output>
    SwInfoList Answer(qm::com::Future<Output> future, const char* method) const;

    tavri::tools::PeerWaits& m_waits;
    const std::chrono::steady_clock::duration m_bound;
    const std::string m_caller;
};

}  // namespace tavri::diag::packagemanagement
