// A vehicle's update-coordination service as the tests need it: offered from a peer process of
// its own, reporting the diagnostic information the test sets, and answering Get as the test
// chooses (the reported value, another value, never, or with a failure).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "zul/services/tavriupdatecoordination/TavriUpdateCoordination.h"

namespace tdia::test {

namespace update_coordination = zul::services::tavriupdatecoordination;
using DiagnosticRecord = update_coordination::datatypes::DT_diagnosticInformation_struct;
using DiagnosticRecords = std::vector<DiagnosticRecord>;
using DiagnosticType =
    update_coordination::datatypes::DT_TavriUpdateCoordination_diagnosticInformation_type;

// One record; a member given as std::nullopt stays absent.
inline DiagnosticRecord Diagnostic(std::optional<std::uint32_t> type,
                                   std::optional<std::vector<std::uint8_t>> data) {
    DiagnosticRecord record;
    if (type) {
        record.type = static_cast<DiagnosticType>(*type);
    }
    if (data) {
        record.data = *data;
    }
    return record;
}

// The one record that reports the OBD driving-cycle initially-set byte.
inline DiagnosticRecords ObdReport(std::uint8_t value) {
    return {Diagnostic(0, std::vector<std::uint8_t>{value})};
}

class UpdateCoordinationPeer {
  public:
    // Built in a peer process of its own, with the value it reports; not offered yet.
    explicit UpdateCoordinationPeer(const std::string& instance, DiagnosticRecords initial = {}) {
        px::com::runtime::Peer_process::Scope scope{m_process};
        m_skeleton = std::make_unique<Skeleton>(qm::com::runtime::Instance_id{instance},
                                                px::com::Method_call_processing_mode::kEvent);
        m_skeleton->supplyVoltage.Update({});
        m_skeleton->diagnosticInformation.RegisterGetHandler([this] { return AnswerGet(); });
        Report(std::move(initial));
    }
    ~UpdateCoordinationPeer() {
        m_skeleton->StopOfferService();
        m_skeleton.reset();
        // Gets left unanswered fail only now, when no client waits for them any more.
        std::lock_guard<std::mutex> lock{m_mutex};
        m_unanswered.clear();
    }
    UpdateCoordinationPeer(const UpdateCoordinationPeer&) = delete;
    UpdateCoordinationPeer& operator=(const UpdateCoordinationPeer&) = delete;

    void Offer() { m_skeleton->OfferService(); }
    void Withdraw() { m_skeleton->StopOfferService(); }

    // Stores the value and sends it to the subscribers.
    void Report(DiagnosticRecords records) {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_reported = records;
        }
        m_skeleton->diagnosticInformation.Update(records);
    }

    // How the following Gets are answered.
    void AnswerGetWithReported() { SetGet(Get::kReported); }
    void AnswerGetWith(DiagnosticRecords records) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_getAnswer = std::move(records);
        m_get = Get::kGiven;
    }
    void NeverAnswerGet() { SetGet(Get::kNever); }
    void FailGet() { SetGet(Get::kFail); }

    // Waits until this many Gets have reached the service; false when they did not come.
    bool WaitForGets(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_getArrived.wait_for(lock, std::chrono::seconds{10},
                                     [&] { return m_gets >= count; });
    }
    std::size_t Gets() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_gets;
    }

  private:
    using Skeleton = update_coordination::skeleton::TavriUpdateCoordinationSkeleton;
    enum class Get : std::uint8_t { kReported, kGiven, kNever, kFail };

    void SetGet(Get get) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_get = get;
    }

    qm::com::Future<DiagnosticRecords> AnswerGet() {
        std::unique_lock<std::mutex> lock{m_mutex};
        ++m_gets;
        m_getArrived.notify_all();
        switch (m_get) {
            case Get::kReported:
                return qm::com::MakeReadyFuture(m_reported);
            case Get::kGiven:
                return qm::com::MakeReadyFuture(m_getAnswer);
            case Get::kNever:
                m_unanswered.emplace_back();
                return m_unanswered.back().get_future();
            case Get::kFail:
                break;
        }
        throw std::runtime_error("the diagnostic information cannot be read now");
    }

    px::com::runtime::Peer_process m_process;
    std::unique_ptr<Skeleton> m_skeleton;
    std::mutex m_mutex;
    std::condition_variable m_getArrived;
    DiagnosticRecords m_reported;
    DiagnosticRecords m_getAnswer;
    Get m_get{Get::kReported};
    std::size_t m_gets{0};
    std::vector<qm::com::Promise<DiagnosticRecords>> m_unanswered;
};

}  // namespace tdia::test
