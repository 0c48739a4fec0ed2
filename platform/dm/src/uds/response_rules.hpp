// The rules that decide what a tester hears, apart from what each service does: the checks every
// service shares and their order, the answer while a request runs, and which final responses are
// sent (suppressed positive responses, functionally addressed requests, responses too long).
// Pure functions, so that a table of cases pins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/conversation.hpp"
#include "uds_codec.hpp"

namespace tdia::dm::uds {

// What a service declares of the checks that every service makes the same way.
struct ServiceRule {
    std::optional<std::vector<std::uint8_t>> subFunctions;  // those it serves; none: not checked
    std::optional<std::vector<std::uint8_t>> sessions;      // those it is served in; none: all
};

// After the form of the request (DecodeRequest: 0x11, 0x13, ...): the sub-function (0x12), then
// the session (0x7F). 0 when the request goes on to the service's own checks.
std::uint8_t Refusal(const ServiceRule& rule, const Request& request, std::uint8_t session);

// The answer to a request that comes while another runs: busy (0x21), or nothing for a tester
// present that asks for no answer. service: the request's first byte.
std::optional<Bytes> WhileBusy(std::uint8_t service, const Decoded& decoded);

// What becomes of a request's final response.
struct FinalAnswer {
    bool send{};
    Bytes response;   // what is sent
    bool positive{};  // the handler's response was positive
};
FinalAnswer Final(const Bytes& response, std::uint8_t service, bool suppress, bool functional,
                  bool pendingSent);

// How service validation hears of the request's end.
Ending EndingOf(const FinalAnswer& answer, bool cancelled);

}  // namespace tdia::dm::uds
