#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ara/com/internal/codec.h"
#include "ara/ucm/PackageManagement.h"
#include "px/com/someip/serialization.h"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "px/dm/types.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/immobilizer/Immobilizer.h"

namespace {

namespace serialization = px::com::someip::serialization;
using px::dm::types::MetaInfoType;
using px::dm::types::UDSResponseCodeType;
using zul::services::clampcontrol::ClampControl;
using zul::services::clampcontrol::datatypes::DT_clamps_struct;
using zul::services::immobilizer::Immobilizer;
using zul::services::immobilizer::datatypes::DT_info_struct;
using Conversation = px::dm::diagnosticconversation::DiagnosticConversation;
using F1b4 = zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;
using PackageManagement = ara::ucm::PackageManagement;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The shape that proxies, skeletons and implementations rely on.
using F1b4Skeleton =
    zul::services::diag::d_f1b4::skeleton::DataIdentifier_TechnicalSpecificationsVersionSkeleton;
using ClampControlProxy = zul::services::clampcontrol::proxy::ClampControlProxy;
using ConversationProxy = px::dm::diagnosticconversation::proxy::DiagnosticConversationProxy;
static_assert(std::is_same_v<F1b4::Read::Arguments, std::tuple<MetaInfoType>>);
static_assert(std::is_same_v<Conversation::Cancel::Arguments, std::tuple<>>);
static_assert(std::is_void_v<Conversation::Cancel::Output>);
static_assert(std::is_same_v<ClampControl::clamps::value_type, std::vector<DT_clamps_struct>>);
static_assert(std::is_same_v<ClampControl::clamps::Get::Output, ClampControl::clamps::value_type>);
static_assert(std::is_base_of_v<px::com::Application_error_exception, F1b4::UDSServiceFailed>);
static_assert(std::is_abstract_v<F1b4Skeleton>);
// An implementation overrides one operation per method and is built like its skeleton.
class F1b4Implementation : public F1b4Skeleton {
  public:
    using F1b4Skeleton::F1b4Skeleton;
    qm::com::Future<void> Cancel(const MetaInfoType& metaInfo) override;
    qm::com::Future<F1b4::Read::Output> Read(const MetaInfoType& metaInfo) override;
};
static_assert(std::is_constructible_v<F1b4Implementation, const qm::com::runtime::Instance_id&,
                                      px::com::Method_call_processing_mode>);
static_assert(
    std::is_same_v<decltype(&F1b4Skeleton::Read),
                   qm::com::Future<F1b4::Read::Output> (F1b4Skeleton::*)(const MetaInfoType&)>);
static_assert(std::is_same_v<decltype(&F1b4Skeleton::Cancel),
                             qm::com::Future<void> (F1b4Skeleton::*)(const MetaInfoType&)>);
static_assert(std::is_constructible_v<ClampControlProxy, const px::com::Handle_type&>);
static_assert(std::is_base_of_v<ara::com::internal::proxy::Proxy<ClampControl>, ClampControlProxy>);
static_assert(std::is_same_v<decltype(ClampControlProxy::clamps),
                             ara::com::internal::proxy::Field<ClampControl::clamps>>);
static_assert(std::is_same_v<decltype(ConversationProxy::Cancel),
                             ara::com::internal::proxy::Method<Conversation::Cancel>>);

template <class Call>
std::string OutOfRangeText(Call call) {
    try {
        call();
    } catch (const std::out_of_range& error) {
        return error.what();
    }
    return "no std::out_of_range";
}

TEST(UdsServiceFailed, IsBuiltFromTheFirstPayloadByteAndRefusesAnEmptyPayload) {
    EXPECT_EQ(OutOfRangeText([] { static_cast<void>(F1b4::UDSServiceFailed{Bytes{}}); }),
              "Read beyond the end of the data buffer");
    EXPECT_EQ(F1b4::UDSServiceFailed{Bytes{0x31}}.code(), UDSResponseCodeType::kRequestOutOfRange);
    EXPECT_EQ((F1b4::UDSServiceFailed{Bytes{0x22, 0x13}}.code()),
              UDSResponseCodeType::kConditionsNotCorrect);
}

TEST(UdsServiceFailed, NamesItselfAndSerializesItsCode) {
    const F1b4::UDSServiceFailed failed{
        UDSResponseCodeType::kIncorrectMessageLengthOrInvalidFormat};
    const px::com::Application_error_exception& error = failed;
    EXPECT_STREQ(error.what(),
                 "DataIdentifier_TechnicalSpecificationsVersion::UDSServiceFailed::2");
    EXPECT_EQ(error.error(), 2);
    serialization::Serializer out;
    error.serialize(out);
    EXPECT_THAT(out.data(), ElementsAre(0x13));
}

// The exception a reply's error identifier and payload are turned into: nullptr for none.
std::string Rebuilt(std::exception_ptr error) {
    if (!error) {
        return "none";
    }
    try {
        std::rethrow_exception(error);
    } catch (const F1b4::UDSServiceFailed& failed) {
        return "UDSServiceFailed " + std::to_string(static_cast<int>(failed.code()));
    } catch (...) {
        return "another exception";
    }
}

TEST(GetApplicationErrorExceptionPtr, RebuildsOnlyTheErrorsAMethodDeclares) {
    struct Case {
        const char* method;
        std::function<std::exception_ptr(std::uint8_t, const Bytes&)> rebuild;
        std::uint8_t errorId;
        Bytes payload;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Read", F1b4::Read::GetApplicationErrorExceptionPtr, 2, {0x31}, "UDSServiceFailed 49"},
        {"Read",
         F1b4::Read::GetApplicationErrorExceptionPtr,
         2,
         {0x22, 0x00},
         "UDSServiceFailed 34"},
        {"Read", F1b4::Read::GetApplicationErrorExceptionPtr, 1, {0x31}, "none"},
        {"Read", F1b4::Read::GetApplicationErrorExceptionPtr, 0x80, {}, "none"},
        // A payload that cannot hold the code is no UDSServiceFailed.
        {"Read", F1b4::Read::GetApplicationErrorExceptionPtr, 2, {}, "none"},
        {"Cancel", F1b4::Cancel::GetApplicationErrorExceptionPtr, 2, {0x31}, "none"},
        {"Cancel", F1b4::Cancel::GetApplicationErrorExceptionPtr, 1, {0x31}, "none"},
        {"Conversation Cancel",
         Conversation::Cancel::GetApplicationErrorExceptionPtr,
         2,
         {0x31},
         "none"},
        {"Status Get",
         Conversation::Status::Get::GetApplicationErrorExceptionPtr,
         2,
         {0x31},
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.method} + " error " + std::to_string(c.errorId));
        EXPECT_EQ(Rebuilt(c.rebuild(c.errorId, c.payload)), c.expected);
    }
}

// The package manager's error carries twelve one-byte codes; only the members that declare it
// rebuild it, and only from a payload that holds all twelve.
TEST(UcmServiceFailed, IsRebuiltFromTwelveCodesByTheMembersThatDeclareIt) {
    const Bytes codes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    const auto rebuilt = PackageManagement::Close::GetApplicationErrorExceptionPtr(1, codes);
    ASSERT_TRUE(rebuilt);
    try {
        std::rethrow_exception(rebuilt);
    } catch (const PackageManagement::UCMServiceFailed& failed) {
        const px::com::Application_error_exception& error = failed;
        EXPECT_STREQ(error.what(), "PackageManagement::UCMServiceFailed::1");
        EXPECT_EQ(error.error(), 1);
        EXPECT_EQ(failed.code1(), 0x01);
        EXPECT_EQ(failed.code12(), 0x0C);
        serialization::Serializer out;
        error.serialize(out);
        EXPECT_EQ(out.data(), codes);
    }
    const Bytes eleven(codes.begin(), codes.end() - 1);
    EXPECT_EQ(
        OutOfRangeText([&] { static_cast<void>(PackageManagement::UCMServiceFailed{eleven}); }),
        "Read beyond the end of the data buffer");
    EXPECT_FALSE(PackageManagement::Close::GetApplicationErrorExceptionPtr(1, eleven));
    EXPECT_FALSE(PackageManagement::Close::GetApplicationErrorExceptionPtr(2, codes));
    // The two calls the application makes never end in the package manager's error.
    EXPECT_FALSE(PackageManagement::GetVersions::GetApplicationErrorExceptionPtr(1, codes));
    EXPECT_FALSE(PackageManagement::GetExecutables::GetApplicationErrorExceptionPtr(1, codes));
    EXPECT_FALSE(PackageManagement::CurrentStatus::Get::GetApplicationErrorExceptionPtr(1, codes));
}

TEST(InterfaceIdentifiers, FollowTheNumberingOfEveryInterface) {
    struct Case {
        const char* what;
        std::uint32_t actual;
        std::uint32_t expected;
    };
    const std::vector<Case> cases{
        {"ClampControl word", ClampControl::description_word, 0x30003},
        {"clamps event", ClampControl::clamps::notifier_id, 0},
        {"clamps Notify", ClampControl::clamps::Notify::event_id, 0},
        {"clamps Get", ClampControl::clamps::Get::method_id, 0},
        {"notifications event", ClampControl::notifications::notifier_id, 1},
        {"notifications Get", ClampControl::notifications::Get::method_id, 1},
        {"specialStates event", ClampControl::specialStates::notifier_id, 2},
        {"specialStates Get", ClampControl::specialStates::Get::method_id, 2},
        {"DiagnosticConversation word", Conversation::description_word, 0x30002},
        {"Cancel", Conversation::Cancel::method_id, 0},
        {"Identifier event", Conversation::Identifier::notifier_id, 0},
        {"Identifier Get", Conversation::Identifier::Get::method_id, 1},
        {"Status event", Conversation::Status::notifier_id, 1},
        {"Status Notify", Conversation::Status::Notify::event_id, 1},
        {"Status Get", Conversation::Status::Get::method_id, 2},
        {"Immobilizer word", Immobilizer::description_word, 0x20002},
        {"info event", Immobilizer::info::notifier_id, 0},
        {"info Get", Immobilizer::info::Get::method_id, 0},
        {"Immobilizer notifications event", Immobilizer::notifications::notifier_id, 1},
        {"Immobilizer notifications Get", Immobilizer::notifications::Get::method_id, 1},
        {"PackageManagement word", PackageManagement::description_word, 0xF0001},
        {"GetExecutables", PackageManagement::GetExecutables::method_id, 3},
        {"GetVersions", PackageManagement::GetVersions::method_id, 7},
        {"CurrentStatus Get", PackageManagement::CurrentStatus::Get::method_id, 14},
        {"CurrentStatus event", PackageManagement::CurrentStatus::notifier_id, 0},
        {"F1B4 word", F1b4::description_word, 0x20000},
        {"F1B4 Cancel", F1b4::Cancel::method_id, 0},
        {"F1B4 Read", F1b4::Read::method_id, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

TEST(InterfaceIdentifiers, ServiceIdentifiersAreTheQualifiedNamesAndInstancesAreRecorded) {
    EXPECT_STREQ(ClampControl::service_id, "zul::services::clampcontrol::ClampControl");
    EXPECT_STREQ(Immobilizer::service_id, "zul::services::immobilizer::Immobilizer");
    EXPECT_STREQ(Conversation::service_id,
                 "px::dm::diagnosticconversation::DiagnosticConversation");
    EXPECT_STREQ(F1b4::service_id,
                 "zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion");
    EXPECT_STREQ(F1b4::default_instance, "1");
    EXPECT_STREQ(ClampControl::default_instance, "*");
}

TEST(TlvRecords, TagsCarryWireTypeAndDataIdentifierInMemberOrder) {
    EXPECT_THAT(DT_clamps_struct::get_tlv_tags(), ElementsAre(0x2000, 0x0001));
    EXPECT_THAT(DT_info_struct::get_tlv_tags(),
                ElementsAre(0x2000, 0x2001, 0x2002, 0x0003, 0x2004, 0x7005));
    EXPECT_THAT(zul::services::clampcontrol::datatypes::DT_specialStates_struct::get_tlv_tags(),
                ElementsAre(0x2000, 0x2001, 0x2002, 0x2003));
}
TEST(TlvRecords, VisitingAnIndexReachesTheMemberOfThatTag) {
    DT_info_struct info;
    for (std::size_t index = 0; index < 7; ++index) {
        info.visit_tlv_member(index, [index](auto& member) {
            using Value = typename std::decay_t<decltype(member)>::value_type;
            if constexpr (std::is_same_v<Value, std::string>) {
                member = "VIN" + std::to_string(index);
            } else if constexpr (std::is_same_v<Value, bool>) {
                member = true;
            } else {
                member = static_cast<Value>(index);
            }
        });
    }
    EXPECT_EQ(info.elementId, 0U);
    EXPECT_EQ(info.value2, 2U);
    EXPECT_EQ(info.value3, true);
    EXPECT_EQ(info.value4, 4U);
    EXPECT_EQ(info.vin, std::string{"VIN5"});

    std::vector<std::size_t> visited;
    const DT_info_struct& constant = info;
    for (std::size_t index = 0; index < 7; ++index) {
        constant.visit_tlv_member(index, [&](const auto& member) {
            if (member.has_value()) {
                visited.push_back(index);
            }
        });
    }
    EXPECT_THAT(visited, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(TlvRecords, CopyAndMoveCarryEachMembersPresence) {
    DT_clamps_struct source;
    source.clampId = 1U;
    const std::vector<std::pair<const char*, std::function<DT_clamps_struct(DT_clamps_struct)>>>
        operations{
            {"copy construction", [](DT_clamps_struct from) { return DT_clamps_struct{from}; }},
            {"move construction",
             [](DT_clamps_struct from) {
                 DT_clamps_struct target{std::move(from)};
                 return target;
             }},
            {"copy assignment",
             [](DT_clamps_struct from) {
                 DT_clamps_struct target;
                 target.clampId = 7U;
                 target.clampState = true;
                 target = from;
                 return target;
             }},
            {"move assignment",
             [](DT_clamps_struct from) {
                 DT_clamps_struct target;
                 target.clampId = 7U;
                 target.clampState = true;
                 target = std::move(from);
                 return target;
             }},
        };
    for (const auto& [name, operation] : operations) {
        const DT_clamps_struct target = operation(source);
        EXPECT_EQ(target.clampId, 1U) << name;
        EXPECT_FALSE(target.clampState.has_value()) << name;
        EXPECT_THROW(static_cast<void>(target.clampState.value()), qm::com::bad_optional_access)
            << name;
    }
}

TEST(TlvRecords, AFieldValueEncodesAsListOfRecordsOfPresentMembers) {
    std::vector<DT_clamps_struct> clamps(2);
    clamps[0].clampId = 1U;
    clamps[0].clampState = true;
    clamps[1].clampState = false;
    serialization::Serializer out;
    ara::com::internal::EncodeResult(out, clamps);
    const Bytes expected{0x00, 0x00, 0x00, 0x14,              // list length
                         0x00, 0x00, 0x00, 0x09,              // first record
                         0x20, 0x00, 0x00, 0x00, 0x00, 0x01,  // clampId 1
                         0x00, 0x01, 0x01,                    // clampState true
                         0x00, 0x00, 0x00, 0x03,              // second record
                         0x00, 0x01, 0x00};                   // clampState false
    EXPECT_EQ(out.data(), expected);
    EXPECT_EQ(ara::com::internal::DecodeResult<std::vector<DT_clamps_struct>>(out.data().data(),
                                                                              out.size()),
              clamps);
}

TEST(MethodOutput, ReadOfF1b4EncodesItsMembersWithoutARecordLength) {
    F1b4::Read::Output output;
    std::uint8_t next = 1;
    output.for_each_member([&next](std::uint8_t& member) { member = next++; });
    serialization::Serializer out;
    ara::com::internal::EncodeResult(out, output);
    std::vector<std::uint8_t> expected(26);
    for (std::size_t index = 0; index < expected.size(); ++index) {
        expected[index] = static_cast<std::uint8_t>(index + 1);
    }
    EXPECT_THAT(out.data(), ElementsAreArray(expected));
    EXPECT_EQ(ara::com::internal::DecodeResult<F1b4::Read::Output>(out.data().data(), out.size()),
              output);
}

// What the package manager sends for GetVersions: a list of records, each behind its length.
TEST(PlainRecords, TheClusterListDecodesWithEachRecordsLength) {
    const Bytes wire{0x00, 0x00, 0x00, 0x1A,                              // list length
                     0x00, 0x00, 0x00, 0x16,                              // record length
                     0x00, 0x00, 0x00, 0x04, 0xEF, 0xBB, 0xBF, 'A',       // name
                     0x00, 0x00, 0x00, 0x05, '1',  '.',  '2',  '.', '3',  // version
                     0x00, 0x00, 0x00, 0x01, 0x09};                       // data
    const auto output = ara::com::internal::DecodeResult<PackageManagement::GetVersions::Output>(
        wire.data(), wire.size());
    ASSERT_EQ(output.dataElement1.size(), 1U);
    EXPECT_EQ(output.dataElement1[0].name,
              "\xEF\xBB\xBF"
              "A");
    EXPECT_EQ(output.dataElement1[0].version, "1.2.3");
    EXPECT_EQ(output.dataElement1[0].data, Bytes{0x09});
    serialization::Serializer out;
    ara::com::internal::EncodeResult(out, output);
    EXPECT_EQ(out.data(), wire);
}

TEST(PlainRecords, ConversationStatusRoundTripsWithItsRecordLength) {
    px::dm::types::DiagnosticConversationStatusType status;
    status.activityStatus = px::dm::types::ActivityStatusType::kActive;
    status.text1 = "ab";
    status.text2 = "";
    const Bytes encoded = serialization::encode(status);
    const Bytes expected{0x00, 0x00, 0x00, 0x0B,            // record length
                         0x00,                              // active
                         0x00, 0x00, 0x00, 0x02, 'a', 'b',  // first text
                         0x00, 0x00, 0x00, 0x00};           // second text
    EXPECT_EQ(encoded, expected);
    px::dm::types::DiagnosticConversationStatusType decoded;
    decoded.text2 = "left over";
    serialization::Deserializer in{encoded};
    serialization::deserialize(in, decoded);
    EXPECT_EQ(decoded, status);
    EXPECT_TRUE(in.at_end());
}

}  // namespace
