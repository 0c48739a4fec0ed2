// UDS (ISO 14229-1) request decoding and the response forms the server sends. Pure functions over
// bytes, so that they can be fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tdia::dm::uds {

using Bytes = std::vector<std::uint8_t>;

// The largest request or response a tester and the server exchange.
constexpr std::size_t kMaxMessage = 4095;
// The first byte of a negative response; a positive one is the service's plus the offset.
constexpr std::uint8_t kNegativeResponse = 0x7F;
constexpr std::uint8_t kPositiveOffset = 0x40;
constexpr std::uint8_t PositiveResponse(std::uint8_t service) {
    return static_cast<std::uint8_t>(service + kPositiveOffset);
}
// A sub-function byte: the sub-function, and the bit that asks for no positive response.
constexpr std::uint8_t kSubFunctionBits = 0x7F;
constexpr std::uint8_t kSuppressBit = 0x80;

namespace sid {
constexpr std::uint8_t kSessionControl = 0x10;
constexpr std::uint8_t kEcuReset = 0x11;
constexpr std::uint8_t kClearDiagnosticInformation = 0x14;
constexpr std::uint8_t kReadDtcInformation = 0x19;
constexpr std::uint8_t kReadDataByIdentifier = 0x22;
constexpr std::uint8_t kSecurityAccess = 0x27;
constexpr std::uint8_t kCommunicationControl = 0x28;
constexpr std::uint8_t kRoutineControl = 0x31;
constexpr std::uint8_t kTesterPresent = 0x3E;
constexpr std::uint8_t kControlDtcSetting = 0x85;
}  // namespace sid

namespace nrc {
constexpr std::uint8_t kGeneralReject = 0x10;
constexpr std::uint8_t kServiceNotSupported = 0x11;
constexpr std::uint8_t kSubFunctionNotSupported = 0x12;
constexpr std::uint8_t kIncorrectLength = 0x13;
constexpr std::uint8_t kResponseTooLong = 0x14;
constexpr std::uint8_t kBusyRepeatRequest = 0x21;
constexpr std::uint8_t kConditionsNotCorrect = 0x22;
constexpr std::uint8_t kRequestSequenceError = 0x24;
constexpr std::uint8_t kRequestOutOfRange = 0x31;
constexpr std::uint8_t kSecurityAccessDenied = 0x33;
constexpr std::uint8_t kInvalidKey = 0x35;
constexpr std::uint8_t kExceededAttempts = 0x36;
constexpr std::uint8_t kDelayNotExpired = 0x37;
constexpr std::uint8_t kResponsePending = 0x78;
constexpr std::uint8_t kSubFunctionNotSupportedInSession = 0x7E;
constexpr std::uint8_t kServiceNotSupportedInSession = 0x7F;
}  // namespace nrc

// ReadDtcInformation's reports.
namespace report {
constexpr std::uint8_t kNumberByStatusMask = 0x01;
constexpr std::uint8_t kByStatusMask = 0x02;
constexpr std::uint8_t kExtendedDataByDtc = 0x06;
constexpr std::uint8_t kSupported = 0x0A;
}  // namespace report

// A request as the server reads it. Which members are set depends on the service.
struct Request {
    std::uint8_t service{};
    std::uint8_t subFunction{};  // without the suppress bit
    bool suppressPositive{};
    std::vector<std::uint16_t> identifiers;  // 0x22: the DIDs; 0x31: the routine
    std::uint32_t dtc{};                     // 0x14: the group; 0x19 06: the DTC
    std::uint8_t mask{};                     // 0x19 01/02: status mask; 0x19 06: record number
    Bytes data;  // 0x27: seed parameters or key; 0x31: option record; 0x28: communication type
};

struct Decoded {
    std::optional<Request> request;
    std::uint8_t nrc{};  // when there is no request
};

// Checks the form of a request (length, sub-function range) and reads its parts. A service the
// server does not serve is 0x11.
Decoded DecodeRequest(const std::uint8_t* data, std::size_t size, std::size_t maxIdentifiers);

Bytes NegativeResponse(std::uint8_t service, std::uint8_t code);

// Turns the SOME/IP reply of a diagnostic handler into the bytes a tester reads: for each output
// member its size, or 0 for bytes preceded by a 4-byte length. Nothing when the reply does not
// fit the layout.
std::optional<Bytes> ReplyToUds(const std::uint8_t* data, std::size_t size,
                                const std::vector<std::uint32_t>& layout);

}  // namespace tdia::dm::uds
