// The identification data identifiers whose bytes the ECU's configuration keeps in the
// key-value store. Each Read reads its key afresh, so a changed store is answered at once.
// A stored value shorter than the record leaves the positions it does not reach at zero; bytes
// beyond the record are ignored. They differ only in the row of their table below: key, size,
// where their lines go and what a missing key does.
#pragma once

#include <cstddef>
#include <string>

#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "interfaces/provided/provided_service.hpp"
#include "qm/com/future.h"
#include "services/stored_identification.hpp"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"
#include "zul/services/diag/d_01a7/DataIdentifier_SoftwareVendor.h"
#include "zul/services/diag/d_f197/DataIdentifier_ZUSystemNameOrEngineType.h"
#include "zul/services/diag/d_f1aa/DataIdentifier_ZUWorkshopSystemName.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/diag/d_f1b6/DataIdentifier_SystemIdentification.h"

namespace zul::services::diag {

// What a Read does when the key cannot be read.
enum class MissingKey {
    // The read throws std::runtime_error out of Read, which the platform answers with 0x80.
    kThrow,
    // The error line and UDSServiceFailed 0x31; a found key also gets a success line.
    kRefuse,
    // The Read answers positively all the same. Such an identifier takes its numbers from the
    // store only when it holds exactly the row's size, and reads into a vector of the call's own.
    kAnswerZero,
};

struct IdentificationRow {
    const char* key;
    // Zero bytes the value holds until the first successful read; with kAnswerZero the exact
    // number of stored bytes that are used.
    std::size_t size;
    tavri::diag::LineOutput lifecycle;  // the CONSTRUCTOR, Cancel and DESTRUCTOR lines
    tavri::diag::LineOutput read;
    MissingKey missing;
};

namespace detail {
// The line that follows a successful Read of an identifier that refuses a missing key.
void LogReadSuccess(const tavri::diag::ServiceLines& lines, const std::string& key);
}  // namespace detail

// One identification data identifier over its generated skeleton and its row.
template <class Skeleton, const IdentificationRow& Row>
class StoredIdentificationDataIdentifier : public Skeleton {
    using Interface = typename Skeleton::ServiceInterface;
    using Output = typename Interface::Read::Output;

  public:
    explicit StoredIdentificationDataIdentifier(
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
        : Skeleton{tavri::diag::DefaultInstance<Interface>(), tavri::diag::kParallelCalls},
          m_value{reader, Row.key, Row.missing == MissingKey::kAnswerZero ? 0 : Row.size} {
        Lines().Constructed();
    }

    ~StoredIdentificationDataIdentifier() override {
        Lines().Destroyed();
        // No call may still use the value vector once it goes.
        this->StopOfferService();
    }

    StoredIdentificationDataIdentifier(const StoredIdentificationDataIdentifier&) = delete;
    StoredIdentificationDataIdentifier& operator=(const StoredIdentificationDataIdentifier&) =
        delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        return Lines().Cancel();
    }

    qm::com::Future<Output> Read(const px::dm::types::MetaInfoType& /*metaInfo*/) override {
        if constexpr (Row.missing == MissingKey::kThrow) {
            Lines().Reading();
            return qm::com::MakeReadyFuture(m_value.template ReadOrThrow<Output>());
        } else if constexpr (Row.missing == MissingKey::kRefuse) {
            qm::com::Promise<Output> promise;
            Lines().Reading();
            Output output;
            if (!m_value.Read(output)) {
                return tavri::diag::RefuseOutOfRange<Interface>(Lines(), m_value.MissingText(),
                                                                promise);
            }
            detail::LogReadSuccess(Lines(), m_value.Key());
            promise.set_value(output);
            return promise.get_future();
        } else {
            Lines().Reading();
            // Without exactly the row's number of stored bytes (also without the key) the answer
            // is still positive; the numbers are then 0, as no identification is known.
            Output output;
            m_value.ReadExactly(output, Row.size);
            return qm::com::MakeReadyFuture(output);
        }
    }

  private:
    static const tavri::diag::ServiceLines& Lines() {
        static const tavri::diag::ServiceLines lines{Interface::service_id, Row.lifecycle,
                                                     Row.read};
        return lines;
    }

    tavri::diag::StoredIdentification m_value;
};

// The table: one row a data identifier.
namespace rows {
using tavri::diag::LineOutput;
// The Read line of 0x01A6 is written nowhere, not even to the log.
inline constexpr IdentificationRow kSwclIdentification{"SWCLIdentification", 0, LineOutput::kEcho,
                                                       LineOutput::kNone, MissingKey::kThrow};
inline constexpr IdentificationRow kSoftwareVendor{"SoftwareVendor", 3, LineOutput::kLog,
                                                   LineOutput::kLog, MissingKey::kThrow};
inline constexpr IdentificationRow kSystemNameOrEngineType{
    "ZUSystemNameOrEngineType", 13, LineOutput::kEcho, LineOutput::kEcho, MissingKey::kThrow};
inline constexpr IdentificationRow kWorkshopSystemName{"ZUWorkshopSystemName", 5, LineOutput::kEcho,
                                                       LineOutput::kEcho, MissingKey::kThrow};
inline constexpr IdentificationRow kTechnicalSpecificationsVersion{
    "TechnicalSpecificationsVersion", 26, LineOutput::kLog, LineOutput::kLog, MissingKey::kRefuse};
inline constexpr IdentificationRow kSystemIdentification{
    "SystemIdentification", 4, LineOutput::kEcho, LineOutput::kEcho, MissingKey::kAnswerZero};
}  // namespace rows

// clang-format off
namespace d_01a6 { using DataIdentifier_SWCLIdentification_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_SWCLIdentificationSkeleton, rows::kSwclIdentification>; }
namespace d_01a7 { using DataIdentifier_SoftwareVendor_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_SoftwareVendorSkeleton, rows::kSoftwareVendor>; }
namespace d_f197 { using DataIdentifier_ZUSystemNameOrEngineType_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_ZUSystemNameOrEngineTypeSkeleton, rows::kSystemNameOrEngineType>; }
namespace d_f1aa { using DataIdentifier_ZUWorkshopSystemName_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_ZUWorkshopSystemNameSkeleton, rows::kWorkshopSystemName>; }
namespace d_f1b4 { using DataIdentifier_TechnicalSpecificationsVersion_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_TechnicalSpecificationsVersionSkeleton, rows::kTechnicalSpecificationsVersion>; }
namespace d_f1b6 { using DataIdentifier_SystemIdentification_impl = StoredIdentificationDataIdentifier<skeleton::DataIdentifier_SystemIdentificationSkeleton, rows::kSystemIdentification>; }
// clang-format on

}  // namespace zul::services::diag
