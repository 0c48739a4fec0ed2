// The platform's package manager as tests play it: the software clusters, with their executables
// and version texts, that the test sets; GetVersions and GetExecutables answer them, fail, hold
// their answers until the test releases them (late) or never answer. It runs on pools of its own,
// as a package manager in another process would, so that callers blocked on it cannot take the
// threads it needs to answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ara/ucm/PackageManagement.h"

namespace tdia::peer {

class PackageManager {
  public:
    using SwInfo = ara::stdtypes::SwInfoType;

    struct Cluster {
        std::string name;
        std::string version;
        std::vector<SwInfo> executables;
    };

    // The two calls the application makes.
    enum class Call : std::uint8_t { kGetVersions, kGetExecutables };
    enum class Answers : std::uint8_t {
        kAnswer,  // at once, from the clusters set
        kFail,    // the handler fails: the caller gets a transport failure
        kHold,    // not until ReleaseHeld(); a call never released is never answered
    };

    // Offered at once unless offer is false.
    explicit PackageManager(bool offer = true, const std::string& instance = "1");
    ~PackageManager();
    PackageManager(const PackageManager&) = delete;
    PackageManager& operator=(const PackageManager&) = delete;

    void Offer();
    void Withdraw();

    // GetVersions lists the clusters in this order; GetExecutables of a name that is not among
    // them answers an empty list.
    void SetClusters(std::vector<Cluster> clusters);
    // An executable as the package manager lists it.
    static SwInfo Executable(std::string name, std::string version);

    // How both calls, or one of them, answer from now on.
    void SetAnswers(Answers answers);
    void SetAnswers(Call call, Answers answers);
    // A slow package manager: each call answered at once (kAnswer) is answered only after this
    // time, on a thread of the peer's own; zero, the start value, answers at once.
    void SetAnswerDelay(std::chrono::milliseconds delay);
    // Answers every held call from the clusters as they are now; returns how many there were.
    std::size_t ReleaseHeld();

    std::size_t Calls(Call call) const;
    // Waits until that many calls have arrived; false when they did not come in time.
    bool WaitForCalls(Call call, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    // The cluster names GetExecutables was asked for, in order.
    std::vector<std::string> ClustersAsked() const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer
