#include "uds_codec.hpp"

namespace tdia::dm::uds {

namespace {

Decoded Refuse(std::uint8_t code) {
    return Decoded{std::nullopt, code};
}

std::uint16_t Get16(const std::uint8_t* data) {
    return static_cast<std::uint16_t>(data[0] << 8U | data[1]);
}

std::uint32_t Get24(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[0]) << 16U | static_cast<std::uint32_t>(data[1]) << 8U |
           data[2];
}

}  // namespace

Decoded DecodeRequest(const std::uint8_t* data, std::size_t size, std::size_t maxIdentifiers) {
    if (size == 0) {
        return Refuse(nrc::kIncorrectLength);
    }
    Request request;
    request.service = data[0];
    const auto withSubFunction = [&](std::size_t minSize, std::size_t maxSize) {
        if (size < minSize || size > maxSize) {
            return false;
        }
        request.subFunction = data[1] & kSubFunctionBits;
        request.suppressPositive = (data[1] & kSuppressBit) != 0;
        return true;
    };
    switch (request.service) {
        case sid::kSessionControl:
        case sid::kEcuReset:
        case sid::kTesterPresent:
            if (!withSubFunction(2, 2)) {
                return Refuse(nrc::kIncorrectLength);
            }
            break;
        case sid::kControlDtcSetting:
            // DTCSettingControlOptionRecord may follow.
            if (!withSubFunction(2, size < 2 ? 2 : size)) {
                return Refuse(nrc::kIncorrectLength);
            }
            break;
        case sid::kCommunicationControl:
            if (!withSubFunction(3, 3)) {
                return Refuse(nrc::kIncorrectLength);
            }
            request.data.assign(data + 2, data + 3);
            break;
        case sid::kSecurityAccess:
            if (!withSubFunction(2, size < 2 ? 2 : size)) {
                return Refuse(nrc::kIncorrectLength);
            }
            request.data.assign(data + 2, data + size);
            break;
        case sid::kReadDataByIdentifier: {
            const std::size_t count = (size - 1) / 2;
            if (size < 3 || (size - 1) % 2 != 0 || count > maxIdentifiers) {
                return Refuse(nrc::kIncorrectLength);
            }
            for (std::size_t i = 0; i < count; ++i) {
                request.identifiers.push_back(Get16(data + 1 + 2 * i));
            }
            break;
        }
        case sid::kRoutineControl:
            if (!withSubFunction(4, size < 4 ? 4 : size)) {
                return Refuse(nrc::kIncorrectLength);
            }
            request.identifiers.push_back(Get16(data + 2));
            request.data.assign(data + 4, data + size);
            break;
        case sid::kClearDiagnosticInformation:
            // An optional memory selection byte may follow the group.
            if (size != 4 && size != 5) {
                return Refuse(nrc::kIncorrectLength);
            }
            request.dtc = Get24(data + 1);
            break;
        case sid::kReadDtcInformation:
            if (size < 2) {
                return Refuse(nrc::kIncorrectLength);
            }
            request.subFunction = data[1] & kSubFunctionBits;
            request.suppressPositive = (data[1] & kSuppressBit) != 0;
            switch (request.subFunction) {
                case report::kNumberByStatusMask:
                case report::kByStatusMask:
                    if (size != 3) {
                        return Refuse(nrc::kIncorrectLength);
                    }
                    request.mask = data[2];
                    break;
                case report::kExtendedDataByDtc:
                    if (size != 6) {
                        return Refuse(nrc::kIncorrectLength);
                    }
                    request.dtc = Get24(data + 2);
                    request.mask = data[5];
                    break;
                case report::kSupported:
                    if (size != 2) {
                        return Refuse(nrc::kIncorrectLength);
                    }
                    break;
                default:
                    return Refuse(nrc::kSubFunctionNotSupported);
            }
            break;
        default:
            return Refuse(nrc::kServiceNotSupported);
    }
    return Decoded{std::move(request), 0};
}

Bytes NegativeResponse(std::uint8_t service, std::uint8_t code) {
    return Bytes{kNegativeResponse, service, code};
}

std::optional<Bytes> ReplyToUds(const std::uint8_t* data, std::size_t size,
                                const std::vector<std::uint32_t>& layout) {
    Bytes out;
    std::size_t at = 0;
    for (const auto member : layout) {
        std::size_t length = member;
        if (member == 0) {
            if (size - at < 4) {
                return std::nullopt;
            }
            length = static_cast<std::size_t>(data[at]) << 24U |
                     static_cast<std::size_t>(data[at + 1]) << 16U |
                     static_cast<std::size_t>(data[at + 2]) << 8U | data[at + 3];
            at += 4;
        }
        if (size - at < length) {
            return std::nullopt;
        }
        out.insert(out.end(), data + at, data + at + length);
        at += length;
    }
    if (at != size) {
        return std::nullopt;
    }
    return out;
}

}  // namespace tdia::dm::uds
