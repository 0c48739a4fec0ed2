// The tests of routine 0x0203: the real programming preconditions, noted as they are asked, over
// simulated vehicle and pre-condition services, and the routine offered over them and called
// with raw request bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "services/routines/check_programming_preconditions.hpp"
#include "state/preconditions_support.hpp"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"

namespace tdia::test::check_programming_preconditions {

using zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions;
using zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl;

// The real preconditions, noting which operations are asked, in order.
class RecordingPreconditions : public tavri::diag::ProgrammingPreconditions {
  public:
    explicit RecordingPreconditions(std::shared_ptr<tavri::diag::ProgrammingPreconditions> real)
        : m_real{std::move(real)} {}

    bool GetProgPrecond() const override {
        Note("GetProgPrecond");
        return m_real->GetProgPrecond();
    }
    bool GetVelocityPrecondition() const override {
        Note("GetVelocityPrecondition");
        return m_real->GetVelocityPrecondition();
    }
    bool PowertrainActivePrecondition() const override {
        Note("PowertrainActivePrecondition");
        return m_real->PowertrainActivePrecondition();
    }
    bool PowertrainAndPropulsionStatePrecondition() const override {
        Note("PowertrainAndPropulsionStatePrecondition");
        return m_real->PowertrainAndPropulsionStatePrecondition();
    }

    std::vector<std::string> Asked() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_asked;
    }

  private:
    void Note(const char* operation) const {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_asked.emplace_back(operation);
    }

    std::shared_ptr<tavri::diag::ProgrammingPreconditions> m_real;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_asked;
};

class CheckProgrammingPreconditionsTest : public ::testing::Test {
  protected:
    // Builds the preconditions on what the peers offer and offers the routine over them.
    void OfferRoutine() {
        m_preconditions = ConnectPreconditions(m_peers, m_log);
        m_recording = std::make_shared<RecordingPreconditions>(m_preconditions);
        m_routine =
            std::make_unique<RoutineService_CheckProgrammingPreconditions_impl>(m_recording);
        m_routine->OfferService();
        m_log.Clear();
    }

    static RawReply Call(std::uint16_t methodId) {
        return CallRaw(FindOne<RoutineService_CheckProgrammingPreconditions>(),
                       RoutineService_CheckProgrammingPreconditions::description_word, methodId,
                       MetaOnlyRequest());
    }
    static RawReply Start() {
        return Call(RoutineService_CheckProgrammingPreconditions::Start::method_id);
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    VehiclePeers m_peers;
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> m_preconditions;
    std::shared_ptr<RecordingPreconditions> m_recording;
    std::unique_ptr<RoutineService_CheckProgrammingPreconditions_impl> m_routine;
};

}  // namespace tdia::test::check_programming_preconditions
