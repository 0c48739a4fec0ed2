/*
 * Implements the three extended-data-record elements. The mileage and time-stamp elements each
 * start a FieldOnDemand in their constructor and fetch its records on every Read. Each picks the
 * first usable record and encodes it, and its Cancel ends a pending fetch; the time indication
 * answers a value-initialised output. Every Read answers with a ready future. Each class writes
 * its lines through shared ServiceLines constants, the mileage through two of them, and each
 * destructor withdraws the service before the fields go.
 */
#include "monitoring/extended_data_record_elements.hpp"

#include <utility>

#include "ara/log/logging.h"
#include "interfaces/provided/provided_service.hpp"

namespace tavri::diag::dtc {

namespace {

using tavri::diag::LineOutput;
using tavri::diag::ServiceLines;

// The mileage element's construction and destruction lines name it without the underscore before
// "KmMilea"; its Read and Cancel lines name it with it.
const ServiceLines kMileageLifecycle =
    ServiceLines::Named("ExtendedDataRecordElement_ParamKmMilea", LineOutput::kLog,
                        LineOutput::kNone, LineOutput::kNone);
// This one leaves construction and destruction silent and logs Read and Cancel, the reverse of
// kMileageLifecycle.
const ServiceLines kMileageCalls =
    ServiceLines::Named("ExtendedDataRecordElement_Param_KmMilea", LineOutput::kNone,
                        LineOutput::kLog, LineOutput::kLog);
const ServiceLines kTimeIndicationLines =
    ServiceLines::Named("ExtendedDataRecordElement_Param_TimeIndication", LineOutput::kLog,
                        LineOutput::kLog, LineOutput::kLog);
const ServiceLines kTimeStampLines =
    ServiceLines::Named("ExtendedDataRecordElement_Param_TimeStamp", LineOutput::kLog,
                        LineOutput::kLog, LineOutput::kLog);

// A distance record counts only with element type 3, and its status 2 means error. A time record
// counts only with element type 2.
constexpr std::uint32_t kDistanceElement = 3;
constexpr std::uint32_t kDistanceErrorStatus = 2;
constexpr std::uint32_t kTimeElement = 2;

// Wraps the id text of each element's instance for the skeleton constructors.
qm::com::runtime::Instance_id Instance(const char* id) {
    return qm::com::runtime::Instance_id{id};
}

}  // namespace

// Mileage.

ExtendedDataRecordElement_Param_KmMilea::ExtendedDataRecordElement_Param_KmMilea()
    : DataElement_vector_uint8Skeleton{Instance("40979"), tavri::diag::kParallelCalls} {
    kMileageLifecycle.Constructed();
    m_distanceField.Start("Distance(ExtDataRec_Param)");
}

ExtendedDataRecordElement_Param_KmMilea::~ExtendedDataRecordElement_Param_KmMilea() {
    kMileageLifecycle.Destroyed();
    // No Read may still use the field when it goes.
    StopOfferService();
}

qm::com::Future<void> ExtendedDataRecordElement_Param_KmMilea::Cancel(
    const px::dm::types::MetaInfoType&) {
    auto answer = kMileageCalls.Cancel();
    // The Cancel line goes out first. Then a Fetch waiting in a parallel Read gives up, and that
    // Read answers not available.
    m_distanceField.Cancel();
    return answer;
}

ExtendedDataRecordElement_Param_KmMilea::DistanceStatus
ExtendedDataRecordElement_Param_KmMilea::GetDistance(std::uint32_t& value) {
    const auto records = m_distanceField.Fetch();
    if (!records) {
        return kNotAvailable;
    }
    // Records whose element type is missing or not 3 are skipped. The first type-3 record with a
    // status ends the search: status 2 gives kError, any other status kInit. A type-3 record
    // without a status counts only with qualifier 0 and a value; otherwise the loop moves on, and
    // kNotAvailable comes when no record qualifies.
    for (const auto& record : *records) {
        if (!record.elementType || *record.elementType != kDistanceElement) {
            continue;
        }
        if (record.status) {
            return *record.status == kDistanceErrorStatus ? kError : kInit;
        }
        if (record.qualifier && *record.qualifier == 0 && record.value) {
            // The record's value is narrowed to 32 bits here.
            value = static_cast<std::uint32_t>(*record.value);
            return kValid;
        }
    }
    return kNotAvailable;
}

qm::com::Future<ExtendedDataRecordElement_Param_KmMilea::Interface::Read::Output>
ExtendedDataRecordElement_Param_KmMilea::Read(const px::dm::types::MetaInfoType&) {
    kMileageCalls.Reading();
    Interface::Read::Output output;
    std::uint32_t value = 0;
    switch (GetDistance(value)) {
        case kValid:
            // Takes the low 24 bits big-endian: 123456 (0x01E240) gives 01 E2 40. Anything above
            // 0xFFFFFF loses its top bits in the bytes, while the log line shows the full value.
            output.dataElement1 = {static_cast<std::uint8_t>(value >> 16U),
                                   static_cast<std::uint8_t>(value >> 8U),
                                   static_cast<std::uint8_t>(value)};
            ara::log::LogInfo() << kMileageCalls.Text("Read: Distance:") << value;
            break;
        case kInit:
            output.dataElement1 = {0x0F, 0xFF, 0xFE};
            ara::log::LogInfo() << kMileageCalls.Text("Read: Distance Init");
            break;
        case kError:
            output.dataElement1 = {0x0F, 0xFF, 0xFF};
            ara::log::LogInfo() << kMileageCalls.Text("Read: Distance Error");
            break;
        case kNotAvailable:
            output.dataElement1 = {0xFF, 0xFF, 0xFF};
            ara::log::LogInfo() << kMileageCalls.Text("Read: Distance Not Available");
            break;
    }
    return qm::com::MakeReadyFuture(std::move(output));
}

// Time indication.

ExtendedDataRecordElement_Param_TimeIndication::ExtendedDataRecordElement_Param_TimeIndication()
    : DataElement_uint8Skeleton{Instance("40980"), tavri::diag::kParallelCalls} {
    kTimeIndicationLines.Constructed();
}

ExtendedDataRecordElement_Param_TimeIndication::~ExtendedDataRecordElement_Param_TimeIndication() {
    kTimeIndicationLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> ExtendedDataRecordElement_Param_TimeIndication::Cancel(
    const px::dm::types::MetaInfoType&) {
    // There is no fetch to end here, so Cancel only writes the line.
    return kTimeIndicationLines.Cancel();
}

qm::com::Future<ExtendedDataRecordElement_Param_TimeIndication::Interface::Read::Output>
ExtendedDataRecordElement_Param_TimeIndication::Read(const px::dm::types::MetaInfoType&) {
    kTimeIndicationLines.Reading();
    return qm::com::MakeReadyFuture(Interface::Read::Output{});
}

// Time stamp.

ExtendedDataRecordElement_Param_TimeStamp::ExtendedDataRecordElement_Param_TimeStamp()
    : DataElement_vector_uint8Skeleton{Instance("40981"), tavri::diag::kParallelCalls} {
    kTimeStampLines.Constructed();
    m_timeField.Start("Time(ExtDataRec_Param)");
}

ExtendedDataRecordElement_Param_TimeStamp::~ExtendedDataRecordElement_Param_TimeStamp() {
    kTimeStampLines.Destroyed();
    // No Read may still use the field when it goes.
    StopOfferService();
}

qm::com::Future<void> ExtendedDataRecordElement_Param_TimeStamp::Cancel(
    const px::dm::types::MetaInfoType&) {
    auto answer = kTimeStampLines.Cancel();
    m_timeField.Cancel();
    return answer;
}

bool ExtendedDataRecordElement_Param_TimeStamp::GetTime(std::tm& time) {
    const auto records = m_timeField.Fetch();
    if (!records) {
        return false;
    }
    // The first record with element type 2 and seconds since the epoch decides. A failed
    // conversion returns false at once, without trying later records.
    for (const auto& record : *records) {
        if (!record.elementType || *record.elementType != kTimeElement ||
            !record.secondsSinceEpoch) {
            continue;
        }
        const auto seconds = static_cast<std::time_t>(*record.secondsSinceEpoch);
        // Reads run in parallel: the reentrant form keeps each conversion to its own result.
        std::tm converted{};
        if (::gmtime_r(&seconds, &converted) == nullptr) {
            ara::log::LogError()
                << "ExtendedDataRecordElement_Param_TimeStamp::GetTime: Time conversion Error!";
            return false;
        }
        time = converted;
        return true;
    }
    return false;
}

void ExtendedDataRecordElement_Param_TimeStamp::PrepareOutData(const std::tm& time,
                                                               std::vector<std::uint8_t>& out) {
    // Unsigned throughout: a year before 2000 wraps instead of shifting a negative number.
    const auto year = static_cast<std::uint32_t>(time.tm_year) - 100U;
    // Packs from the top: years since 2000 in bits 26 to 31, month 1 to 12 in bits 22 to 25, day
    // in 17 to 21, hour in 12 to 16, minute in 6 to 11 and second in 0 to 5, so year 64 and above
    // loses its high bits. For example, tm_year 124, tm_mon 2, tm_mday 15 and 12:30:45 give the
    // word 0x60DEC7AD and the bytes 00 60 DE C7 AD.
    std::uint32_t word = static_cast<std::uint32_t>(time.tm_mon + 1) | (year << 4U);
    word = static_cast<std::uint32_t>(time.tm_mday) | (word << 5U);
    word = static_cast<std::uint32_t>(time.tm_hour) | (word << 5U);
    word = static_cast<std::uint32_t>(time.tm_min) | (word << 6U);
    word = static_cast<std::uint32_t>(time.tm_sec) | (word << 6U);
    out[0] = 0x00;
    out[1] = static_cast<std::uint8_t>(word >> 24U);
    out[2] = static_cast<std::uint8_t>(word >> 16U);
    out[3] = static_cast<std::uint8_t>(word >> 8U);
    out[4] = static_cast<std::uint8_t>(word);
    ara::log::LogInfo() << "ExtendedDataRecordElement_Param_TimeStamp::PrepareOutData: date("
                        << word << "): "
                        << static_cast<std::int32_t>(static_cast<std::int64_t>(time.tm_year) + 1900)
                        << ":" << static_cast<std::int32_t>(time.tm_mon + 1) << ":"
                        << static_cast<std::int32_t>(time.tm_mday) << " "
                        << static_cast<std::int32_t>(time.tm_hour) << ":"
                        << static_cast<std::int32_t>(time.tm_min) << ":"
                        << static_cast<std::int32_t>(time.tm_sec);
}

qm::com::Future<ExtendedDataRecordElement_Param_TimeStamp::Interface::Read::Output>
ExtendedDataRecordElement_Param_TimeStamp::Read(const px::dm::types::MetaInfoType&) {
    kTimeStampLines.Reading();
    Interface::Read::Output output;
    // The five zero bytes are laid down first, so PrepareOutData's indexed writes stay inside the
    // vector and an unavailable time answers five zeros.
    output.dataElement1.assign(5, 0x00);
    std::tm time{};
    if (GetTime(time)) {
        PrepareOutData(time, output.dataElement1);
    } else {
        ara::log::LogWarn()
            << "ExtendedDataRecordElement_Param_TimeStamp::Read: Time not available";
    }
    return qm::com::MakeReadyFuture(std::move(output));
}

}  // namespace tavri::diag::dtc
