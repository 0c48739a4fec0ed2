// A vehicle's update-coordination service as the tests need it: offered from a peer process of
// its own, reporting the diagnostic information the test sets, and answering Get as the test
// chooses (the reported value, another value, never, or with a failure).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "support/get_answers.hpp"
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
        m_skeleton->diagnosticInformation.RegisterGetHandler([this] { return m_gets(); });
        Report(std::move(initial));
    }
    ~UpdateCoordinationPeer() {
        m_skeleton->StopOfferService();
        m_skeleton.reset();
        // Gets left unanswered fail only now, when no client waits for them any more.
        m_gets.DropUnanswered();
    }
    UpdateCoordinationPeer(const UpdateCoordinationPeer&) = delete;
    UpdateCoordinationPeer& operator=(const UpdateCoordinationPeer&) = delete;

    void Offer() { m_skeleton->OfferService(); }
    void Withdraw() { m_skeleton->StopOfferService(); }

    // Stores the value and sends it to the subscribers; Gets answer it while they follow reports.
    void Report(DiagnosticRecords records) {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_reported = records;
            if (m_getsFollowReports) {
                m_gets.Answer(records);
            }
        }
        m_skeleton->diagnosticInformation.Update(records);
    }

    // How the following Gets are answered.
    void AnswerGetWithReported() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_getsFollowReports = true;
        m_gets.Answer(m_reported);
    }
    void AnswerGetWith(DiagnosticRecords records) {
        StopFollowingReports();
        m_gets.Answer(std::move(records));
    }
    void NeverAnswerGet() {
        StopFollowingReports();
        m_gets.NeverAnswer();
    }
    void FailGet() {
        StopFollowingReports();
        m_gets.Fail();
    }

    // Waits until this many Gets have reached the service; false when they did not come.
    bool WaitForGets(std::size_t count) { return m_gets.WaitForGets(count); }
    std::size_t Gets() { return m_gets.Gets(); }

  private:
    using Skeleton = update_coordination::skeleton::TavriUpdateCoordinationSkeleton;

    void StopFollowingReports() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_getsFollowReports = false;
    }

    px::com::runtime::Peer_process m_process;
    std::unique_ptr<Skeleton> m_skeleton;
    std::mutex m_mutex;
    DiagnosticRecords m_reported;
    bool m_getsFollowReports{true};
    GetAnswers<DiagnosticRecords> m_gets;
};

}  // namespace tdia::test
