// The services that read and act on the application: data identifiers, routines, and the fault
// memory.
#include "core/fault_memory.hpp"
#include "uds/channel.hpp"
#include "uds/services.hpp"

namespace tdia::dm::uds::handlers {

namespace {

// The DTC format of the status reports: ISO 14229-1.
constexpr std::uint8_t kDtcFormat = 0x01;

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Put24(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 16U));
    Put16(out, static_cast<std::uint16_t>(value));
}

void ReadExtendedData(Channel& channel, const Request& request) {
    const auto& faults = channel.TheEcu().Faults();
    // The status as it is when the request comes.
    const auto found = faults.Entries().find(request.dtc);
    const std::uint8_t status =
        found == faults.Entries().end() ? 0 : found->second & faults.AvailabilityMask();
    channel.TheConversation().ReadExtendedData(
        request.dtc, request.mask,
        [&channel, dtc = request.dtc, status](const std::vector<ExtendedRecord>& records,
                                              std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            Bytes response{PositiveResponse(sid::kReadDtcInformation), report::kExtendedDataByDtc};
            Put24(response, dtc);
            response.push_back(status);
            for (const auto& record : records) {
                response.push_back(record.number);
                response.insert(response.end(), record.data.begin(), record.data.end());
            }
            channel.Finish(response);
        });
}

}  // namespace

void ReadDataByIdentifier(Channel& channel, const Request& request) {
    channel.TheConversation().ReadData(
        request.identifiers,
        [&channel](const std::vector<DataValue>& values, std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            Bytes response{PositiveResponse(sid::kReadDataByIdentifier)};
            for (const auto& each : values) {
                Put16(response, each.did);
                response.insert(response.end(), each.value.begin(), each.value.end());
            }
            channel.Finish(response);
        });
}

void RoutineControl(Channel& channel, const Request& request) {
    const auto rid = request.identifiers.front();
    channel.TheConversation().ControlRoutine(
        rid, request.subFunction,
        [&channel, rid, step = request.subFunction](const Bytes& result, std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            Bytes response{PositiveResponse(sid::kRoutineControl), step};
            Put16(response, rid);
            response.insert(response.end(), result.begin(), result.end());
            channel.Finish(response);
        });
}

void ClearDiagnosticInformation(Channel& channel, const Request& request) {
    auto& faults = channel.TheEcu().Faults();
    if (request.dtc != dtc::kAllGroups && !faults.Has(request.dtc)) {
        return channel.Refuse(nrc::kRequestOutOfRange);
    }
    faults.Clear(request.dtc);
    channel.Finish({PositiveResponse(sid::kClearDiagnosticInformation)});
}

void ReadDtcInformation(Channel& channel, const Request& request) {
    const auto& faults = channel.TheEcu().Faults();
    const auto available = faults.AvailabilityMask();
    const auto sub = request.subFunction;
    switch (sub) {
        case report::kNumberByStatusMask: {
            std::uint16_t count = 0;
            for (const auto& [dtc, status] : faults.Entries()) {
                count = static_cast<std::uint16_t>(
                    count + ((status & available & request.mask) != 0 ? 1 : 0));
            }
            Bytes response{PositiveResponse(sid::kReadDtcInformation), sub, available, kDtcFormat};
            Put16(response, count);
            return channel.Finish(response);
        }
        case report::kByStatusMask:
        case report::kSupported: {
            Bytes response{PositiveResponse(sid::kReadDtcInformation), sub, available};
            for (const auto& [dtc, status] : faults.Entries()) {
                if (sub == report::kSupported || (status & available & request.mask) != 0) {
                    Put24(response, dtc);
                    response.push_back(status & available);
                }
            }
            return channel.Finish(response);
        }
        default:  // report::kExtendedDataByDtc: the form of the request allows no other
            return ReadExtendedData(channel, request);
    }
}

}  // namespace tdia::dm::uds::handlers
