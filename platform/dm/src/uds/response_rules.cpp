#include "uds/response_rules.hpp"

namespace tdia::dm::uds {

namespace {

// The negative responses that a functionally addressed request does not get: the request was
// meant for the servers that serve it.
bool SilentWhenFunctional(std::uint8_t code) {
    return code == nrc::kServiceNotSupported || code == nrc::kSubFunctionNotSupported ||
           code == nrc::kRequestOutOfRange || code == nrc::kSubFunctionNotSupportedInSession ||
           code == nrc::kServiceNotSupportedInSession;
}

}  // namespace

std::uint8_t Refusal(const ServiceRule& rule, const Request& request, std::uint8_t session) {
    if (rule.subFunctions && !Listed(*rule.subFunctions, request.subFunction)) {
        return nrc::kSubFunctionNotSupported;
    }
    if (rule.sessions && !Listed(*rule.sessions, session)) {
        return nrc::kServiceNotSupportedInSession;
    }
    return 0;
}

std::optional<Bytes> WhileBusy(std::uint8_t service, const Decoded& decoded) {
    if (decoded.request && decoded.request->service == sid::kTesterPresent &&
        decoded.request->suppressPositive) {
        return std::nullopt;
    }
    return NegativeResponse(service, nrc::kBusyRepeatRequest);
}

FinalAnswer Final(const Bytes& response, std::uint8_t service, bool suppress, bool functional,
                  bool pendingSent) {
    FinalAnswer answer{true, response, !response.empty() && response[0] != kNegativeResponse};
    // Once a response pending has gone, the tester waits for the final response.
    if (answer.positive && suppress && !pendingSent) {
        answer.send = false;
    }
    constexpr std::size_t kNegativeSize = 3;
    if (!answer.positive && functional && response.size() == kNegativeSize) {
        answer.send = !SilentWhenFunctional(response[2]);
    }
    if (answer.positive && response.size() > kMaxMessage) {
        answer.response = NegativeResponse(service, nrc::kResponseTooLong);
    }
    return answer;
}

Ending EndingOf(const FinalAnswer& answer, bool cancelled) {
    if (cancelled) {
        return Ending::kCancelled;
    }
    if (answer.positive) {
        return answer.send ? Ending::kPositive : Ending::kPositiveSuppressed;
    }
    return answer.send ? Ending::kNegative : Ending::kNegativeSuppressed;
}

}  // namespace tdia::dm::uds
