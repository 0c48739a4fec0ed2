#include "services/identification_data_identifiers.hpp"

#include "ara/log/logging.h"
#include "services/provided_service.hpp"

namespace zul::services::diag {

namespace {

using tavri::diag::DefaultInstance;
using tavri::diag::kParallelCalls;
using tavri::diag::LineOutput;
using tavri::diag::ServiceLines;

}  // namespace

namespace d_01a6 {

namespace {
using Interface = DataIdentifier_SWCLIdentification;
// The Read line is written nowhere, not even to the log.
const ServiceLines kLines{Interface::service_id, LineOutput::kEcho, LineOutput::kNone};
}  // namespace

DataIdentifier_SWCLIdentification_impl::DataIdentifier_SWCLIdentification_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_SWCLIdentificationSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_value{reader, "SWCLIdentification", 0} {
    kLines.Constructed();
}

DataIdentifier_SWCLIdentification_impl::~DataIdentifier_SWCLIdentification_impl() {
    kLines.Destroyed();
    // No call may still use the value vector once it goes.
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_SWCLIdentification_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_SWCLIdentification_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    return qm::com::MakeReadyFuture(m_value.ReadOrThrow<Interface::Read::Output>());
}

}  // namespace d_01a6

namespace d_01a7 {

namespace {
using Interface = DataIdentifier_SoftwareVendor;
const ServiceLines kLines{Interface::service_id, LineOutput::kLog, LineOutput::kLog};
}  // namespace

DataIdentifier_SoftwareVendor_impl::DataIdentifier_SoftwareVendor_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_SoftwareVendorSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_value{reader, "SoftwareVendor", 3} {
    kLines.Constructed();
}

DataIdentifier_SoftwareVendor_impl::~DataIdentifier_SoftwareVendor_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_SoftwareVendor_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_SoftwareVendor_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    return qm::com::MakeReadyFuture(m_value.ReadOrThrow<Interface::Read::Output>());
}

}  // namespace d_01a7

namespace d_f197 {

namespace {
using Interface = DataIdentifier_ZUSystemNameOrEngineType;
const ServiceLines kLines{Interface::service_id, LineOutput::kEcho, LineOutput::kEcho};
}  // namespace

DataIdentifier_ZUSystemNameOrEngineType_impl::DataIdentifier_ZUSystemNameOrEngineType_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_ZUSystemNameOrEngineTypeSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_value{reader, "ZUSystemNameOrEngineType", 13} {
    kLines.Constructed();
}

DataIdentifier_ZUSystemNameOrEngineType_impl::~DataIdentifier_ZUSystemNameOrEngineType_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_ZUSystemNameOrEngineType_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_ZUSystemNameOrEngineType_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    return qm::com::MakeReadyFuture(m_value.ReadOrThrow<Interface::Read::Output>());
}

}  // namespace d_f197

namespace d_f1aa {

namespace {
using Interface = DataIdentifier_ZUWorkshopSystemName;
const ServiceLines kLines{Interface::service_id, LineOutput::kEcho, LineOutput::kEcho};
}  // namespace

DataIdentifier_ZUWorkshopSystemName_impl::DataIdentifier_ZUWorkshopSystemName_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_ZUWorkshopSystemNameSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_value{reader, "ZUWorkshopSystemName", 5} {
    kLines.Constructed();
}

DataIdentifier_ZUWorkshopSystemName_impl::~DataIdentifier_ZUWorkshopSystemName_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_ZUWorkshopSystemName_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_ZUWorkshopSystemName_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    return qm::com::MakeReadyFuture(m_value.ReadOrThrow<Interface::Read::Output>());
}

}  // namespace d_f1aa

namespace d_f1b4 {

namespace {
using Interface = DataIdentifier_TechnicalSpecificationsVersion;
const ServiceLines kLines{Interface::service_id, LineOutput::kLog, LineOutput::kLog};
}  // namespace

DataIdentifier_TechnicalSpecificationsVersion_impl::
    DataIdentifier_TechnicalSpecificationsVersion_impl(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_TechnicalSpecificationsVersionSkeleton{DefaultInstance<Interface>(),
                                                            kParallelCalls},
      m_value{reader, "TechnicalSpecificationsVersion", 26} {
    kLines.Constructed();
}

DataIdentifier_TechnicalSpecificationsVersion_impl::
    ~DataIdentifier_TechnicalSpecificationsVersion_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_TechnicalSpecificationsVersion_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_TechnicalSpecificationsVersion_impl::Read(
    const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Read::Output> promise;
    kLines.Reading();
    Interface::Read::Output output;
    if (m_value.Read(output)) {
        ara::log::LogInfo() << kLines.Text("Read: " + m_value.Key() + " were read successfully.");
        promise.set_value(output);
    } else {
        ara::log::LogError() << kLines.Text(m_value.MissingText());
        promise.set_exception(
            Interface::UDSServiceFailed{px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
    }
    return promise.get_future();
}

}  // namespace d_f1b4

namespace d_f1b6 {

namespace {
using Interface = DataIdentifier_SystemIdentification;
const ServiceLines kLines{Interface::service_id, LineOutput::kEcho, LineOutput::kEcho};
constexpr const char* kKey = "SystemIdentification";
// The two numbers are taken from the store only when it holds exactly this many bytes.
constexpr std::size_t kStoredSize = 4;
}  // namespace

DataIdentifier_SystemIdentification_impl::DataIdentifier_SystemIdentification_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_SystemIdentificationSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_reader{reader} {
    kLines.Constructed();
}

DataIdentifier_SystemIdentification_impl::~DataIdentifier_SystemIdentification_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_SystemIdentification_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_SystemIdentification_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    // Without exactly four stored bytes (also without the key) the answer is still positive;
    // both numbers are then 0, as no identification is known.
    Interface::Read::Output output;
    std::vector<std::uint8_t> stored;
    if (m_reader.GetDidKeyValue(kKey, stored) && stored.size() == kStoredSize) {
        tavri::diag::FillFromBytes(output, stored);
    }
    return qm::com::MakeReadyFuture(output);
}

}  // namespace d_f1b6

}  // namespace zul::services::diag
