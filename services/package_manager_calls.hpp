// The two questions that data identifiers ask the platform's package manager inside a Read: which
// software clusters are installed, and which executables a cluster holds. Each answer is waited
// for at most a bound, and not at all once the owner of the waits has begun to stop: a package
// manager that never answers must not keep server threads, nor hold up the withdrawal of the
// services, which waits for their running handlers.
#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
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
    using Deadline = std::chrono::steady_clock::time_point;

    // caller: the name that begins the lines written about a missing answer. bound: how long one
    // Read may wait for the package manager in all, however many calls it makes.
    PackageManagerCalls(tavri::tools::PeerWaits& waits, std::chrono::steady_clock::duration bound,
                        std::string caller);

    // When the calls of a Read that starts now must have been answered.
    Deadline ReadDeadline() const { return std::chrono::steady_clock::now() + m_bound; }

    // The installed software clusters, in the order the package manager sends them.
    SwInfoList Versions(PackageManagementProxy& proxy, Deadline deadline) const;
    // The executables of the cluster of that name.
    SwInfoList Executables(PackageManagementProxy& proxy, const std::string& cluster,
                           Deadline deadline) const;

    // Both throw what the call failed with (px::com::Service_not_available_exception at once when
    // the service has gone), and NoAnswer, a transport failure, when no answer came before the
    // Read's deadline (a call is not even made once it has passed) or the waits were stopped: a
    // missing answer fails the Read as a failed transport does.

  private:
    template <class Output, class Call>
    SwInfoList Answer(Call&& call, const char* method, Deadline deadline) const;

    tavri::tools::PeerWaits& m_waits;
    const std::chrono::steady_clock::duration m_bound;
    const std::string m_caller;
};

// One question to the package manager at a time for a data identifier: the Read that comes first
// asks on its own thread, and a Read that comes while it does gets its result (its value or its
// failure) when it ends, without a thread of its own. That result comes within the first Read's
// bound, so before the later Read's own would pass; a package manager that answers slowly holds
// one server thread per data identifier, however many Reads wait for it.
template <class Result>
class SharedQuestion {
  public:
    template <class Ask>
    qm::com::Future<Result> Get(Ask&& ask) {
        qm::com::Promise<Result> own;
        auto future = own.get_future();
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_asking) {
                m_joined.push_back(std::move(own));
                return future;
            }
            m_asking = true;
        }
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result.emplace(ask());
        } catch (...) {
            failure = std::current_exception();
        }
        std::vector<qm::com::Promise<Result>> waiting;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            waiting.swap(m_joined);
            m_asking = false;
        }
        // Outside the lock: each Read that joined builds its answer here, on this thread.
        waiting.push_back(std::move(own));
        for (auto& promise : waiting) {
            if (failure) {
                promise.set_exception(failure);
            } else {
                promise.set_value(*result);
            }
        }
        return future;
    }

  private:
    std::mutex m_mutex;
    bool m_asking{false};
    std::vector<qm::com::Promise<Result>> m_joined;
};

}  // namespace tavri::diag::packagemanagement
