#include "package_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "px/com/runtime/component_singleton.h"

namespace tdia::peer {

namespace {

using Interface = ara::ucm::PackageManagement;
using VersionsOutput = Interface::GetVersions::Output;
using ExecutablesOutput = Interface::GetExecutables::Output;

// The members the application never calls refuse every call.
template <class Output>
qm::com::Future<Output> Refused() {
    qm::com::Promise<Output> promise;
    promise.set_exception(Interface::UCMServiceFailed{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return promise.get_future();
}

}  // namespace

class PackageManager::Service {
  public:
    explicit Service(const std::string& instance) {
        px::com::runtime::Peer_process::Scope scope{process};
        skeleton = std::make_unique<Skeleton>(*this, instance);
        skeleton->CurrentStatus.Update({});
    }
    ~Service() {
        skeleton->StopOfferService();
        skeleton.reset();
        // Nobody is served any more: the calls still held fail, outside the lock.
        std::vector<qm::com::Promise<VersionsOutput>> versions;
        std::vector<std::pair<qm::com::Promise<ExecutablesOutput>, std::string>> executables;
        std::lock_guard<std::mutex> lock{mutex};
        versions.swap(heldVersions);
        executables.swap(heldExecutables);
    }

    qm::com::Future<VersionsOutput> GetVersions() {
        std::unique_lock<std::mutex> lock{mutex};
        Arrived(Call::kGetVersions);
        switch (answers[Call::kGetVersions]) {
            case Answers::kAnswer:
                return Slowly(lock, VersionsOf(clusters));
            case Answers::kHold:
                heldVersions.emplace_back();
                return heldVersions.back().get_future();
            case Answers::kFail:
                break;
        }
        throw std::runtime_error("the package manager cannot list its clusters now");
    }

    qm::com::Future<ExecutablesOutput> GetExecutables(const std::string& cluster) {
        std::unique_lock<std::mutex> lock{mutex};
        Arrived(Call::kGetExecutables);
        asked.push_back(cluster);
        switch (answers[Call::kGetExecutables]) {
            case Answers::kAnswer:
                return Slowly(lock, ExecutablesOf(clusters, cluster));
            case Answers::kHold:
                heldExecutables.emplace_back(qm::com::Promise<ExecutablesOutput>{}, cluster);
                return heldExecutables.back().first.get_future();
            case Answers::kFail:
                break;
        }
        throw std::runtime_error("the package manager cannot list the executables now");
    }

    static VersionsOutput VersionsOf(const std::vector<Cluster>& clusters) {
        VersionsOutput output;
        for (const auto& cluster : clusters) {
            output.dataElement1.push_back(SwInfo{cluster.name, cluster.version, {}});
        }
        return output;
    }

    static ExecutablesOutput ExecutablesOf(const std::vector<Cluster>& clusters,
                                           const std::string& name) {
        ExecutablesOutput output;
        const auto found = std::find_if(clusters.begin(), clusters.end(),
                                        [&name](const Cluster& one) { return one.name == name; });
        if (found != clusters.end()) {
            output.dataElement1 = found->executables;
        }
        return output;
    }

    // The answer, after the delay set, which passes outside the lock.
    template <class Output>
    qm::com::Future<Output> Slowly(std::unique_lock<std::mutex>& lock, Output output) {
        const auto wait = delay;
        lock.unlock();
        std::this_thread::sleep_for(wait);
        return qm::com::MakeReadyFuture(std::move(output));
    }

    void Arrived(Call call) {
        ++calls[call];
        arrived.notify_all();
    }

    class Skeleton : public ara::ucm::skeleton::PackageManagementSkeleton {
      public:
        Skeleton(Service& service, const std::string& instance)
            : PackageManagementSkeleton{qm::com::runtime::Instance_id{instance},
                                        px::com::Method_call_processing_mode::kEvent},
              m_service{service} {}
        ~Skeleton() override { StopOfferService(); }

        qm::com::Future<VersionsOutput> GetVersions() override { return m_service.GetVersions(); }
        qm::com::Future<ExecutablesOutput> GetExecutables(const std::string& cluster) override {
            return m_service.GetExecutables(cluster);
        }

        qm::com::Future<void> CancelUpdate(std::uint32_t) override { return Refused<void>(); }
        qm::com::Future<void> Close(std::uint32_t) override { return Refused<void>(); }
        qm::com::Future<void> CommitUpdate(std::uint32_t) override { return Refused<void>(); }
        qm::com::Future<Interface::GetInstallationResult::Output> GetInstallationResult(
            std::uint32_t) override {
            return Refused<Interface::GetInstallationResult::Output>();
        }
        qm::com::Future<Interface::GetLog::Output> GetLog(std::uint32_t) override {
            return Refused<Interface::GetLog::Output>();
        }
        qm::com::Future<Interface::GetProgress::Output> GetProgress(std::uint32_t) override {
            return Refused<Interface::GetProgress::Output>();
        }
        qm::com::Future<void> InstallUpdate(std::uint32_t) override { return Refused<void>(); }
        qm::com::Future<void> SetLogLevel(std::uint32_t, std::uint8_t) override {
            return Refused<void>();
        }
        qm::com::Future<Interface::Start::Output> Start() override {
            return Refused<Interface::Start::Output>();
        }
        qm::com::Future<Interface::TransferData::Output> TransferData(
            std::uint32_t, const std::vector<std::uint8_t>&, std::uint32_t) override {
            return Refused<Interface::TransferData::Output>();
        }
        qm::com::Future<Interface::TransferExit::Output> TransferExit(std::uint32_t) override {
            return Refused<Interface::TransferExit::Output>();
        }
        qm::com::Future<Interface::TransferStart::Output> TransferStart(std::uint32_t,
                                                                        std::uint32_t) override {
            return Refused<Interface::TransferStart::Output>();
        }

      private:
        Service& m_service;
    };

    // Its pools go last, once nothing of the peer runs on them.
    px::com::runtime::Peer_process process;
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Cluster> clusters;
    std::map<Call, Answers> answers{{Call::kGetVersions, Answers::kAnswer},
                                    {Call::kGetExecutables, Answers::kAnswer}};
    std::map<Call, std::size_t> calls{{Call::kGetVersions, 0}, {Call::kGetExecutables, 0}};
    std::vector<std::string> asked;
    std::chrono::milliseconds delay{0};
    std::vector<qm::com::Promise<VersionsOutput>> heldVersions;
    std::vector<std::pair<qm::com::Promise<ExecutablesOutput>, std::string>> heldExecutables;
    std::unique_ptr<Skeleton> skeleton;
};

PackageManager::PackageManager(bool offer, const std::string& instance)
    : m_service{std::make_unique<Service>(instance)} {
    if (offer) {
        Offer();
    }
}

PackageManager::~PackageManager() = default;

void PackageManager::Offer() {
    m_service->skeleton->OfferService();
}

void PackageManager::Withdraw() {
    m_service->skeleton->StopOfferService();
}

void PackageManager::SetClusters(std::vector<Cluster> clusters) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->clusters = std::move(clusters);
}

PackageManager::SwInfo PackageManager::Executable(std::string name, std::string version) {
    return SwInfo{std::move(name), std::move(version), {0x01, 0x02}};
}

void PackageManager::SetAnswers(Answers answers) {
    SetAnswers(Call::kGetVersions, answers);
    SetAnswers(Call::kGetExecutables, answers);
}

void PackageManager::SetAnswers(Call call, Answers answers) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->answers[call] = answers;
}

void PackageManager::SetAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->delay = delay;
}

std::size_t PackageManager::ReleaseHeld() {
    std::vector<qm::com::Promise<VersionsOutput>> versions;
    std::vector<std::pair<qm::com::Promise<ExecutablesOutput>, std::string>> executables;
    std::vector<Cluster> clusters;
    {
        std::lock_guard<std::mutex> lock{m_service->mutex};
        versions.swap(m_service->heldVersions);
        executables.swap(m_service->heldExecutables);
        clusters = m_service->clusters;
    }
    // Answered outside the lock: an answer runs the reply on this thread.
    for (auto& promise : versions) {
        promise.set_value(Service::VersionsOf(clusters));
    }
    for (auto& [promise, cluster] : executables) {
        promise.set_value(Service::ExecutablesOf(clusters, cluster));
    }
    return versions.size() + executables.size();
}

std::size_t PackageManager::Calls(Call call) const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->calls.at(call);
}

bool PackageManager::WaitForCalls(Call call, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->arrived.wait_for(lock, timeout,
                                       [&] { return m_service->calls.at(call) >= count; });
}

std::vector<std::string> PackageManager::ClustersAsked() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->asked;
}

}  // namespace tdia::peer
