// Service validation's tests: validation offered over the real programming preconditions and
// simulated vehicle and pre-condition services, called with raw request bytes as the Diagnostic
// Manager calls it, and the replies it gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/service_validation.hpp"
#include "state/preconditions_support.hpp"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"
#include "support/log_lines.hpp"

namespace tdia::test::validation {

using px::dm::servicevalidation::ServiceValidation;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kApplicationError = ServiceValidation::UDSServiceFailed::error_id;
inline const RawReply kAccepted{px::com::someip::reply_code::kOk, {}};
inline const RawReply kMalformed{kApplicationError, {0x13}};
inline const RawReply kConditionsNotCorrect{kApplicationError, {0x22}};

class ServiceValidationTest : public ::testing::Test {
  protected:
    // Builds the preconditions on what the peers offer and offers validation over them.
    void OfferValidation() {
        m_preconditions = ConnectPreconditions(m_peers, m_log);
        m_validation = std::make_unique<tavri::servicevalidation::ServiceValidationImpl>(
            m_preconditions, m_obd);
        m_validation->OfferService();
        m_log.Clear();
    }

    static RawReply Call(std::uint16_t methodId, const Bytes& request) {
        return CallRaw(FindOne<ServiceValidation>(), ServiceValidation::description_word, methodId,
                       request);
    }
    static RawReply Validate(const Bytes& requestData) {
        auto request = px::com::someip::serialization::encode(requestData);
        const auto meta =
            px::com::someip::serialization::encode(std::map<std::string, std::string>{});
        request.insert(request.end(), meta.begin(), meta.end());
        return Call(ServiceValidation::Validate::method_id, request);
    }
    static RawReply Confirm(std::uint8_t status) {
        Bytes request{status};
        const auto meta =
            px::com::someip::serialization::encode(std::map<std::string, std::string>{});
        request.insert(request.end(), meta.begin(), meta.end());
        return Call(ServiceValidation::Confirmation::method_id, request);
    }

    // The lines of validation itself, without those of the preconditions.
    std::vector<LogLine> ValidationLines() const { return LinesOf(m_log, "ServiceValidationImpl"); }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    VehiclePeers m_peers;
    ObdFlag m_obd;
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> m_preconditions;
    std::unique_ptr<tavri::servicevalidation::ServiceValidationImpl> m_validation;
};

}  // namespace tdia::test::validation
