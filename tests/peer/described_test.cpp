// Values encoded and decoded by name from the interface catalog: the wire bytes of each kind of
// type, pinned, and the same bytes as the generated typed classes write them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "peer/described.hpp"
#include "px/com/someip/serialization.h"
#include "zul/services/diagnosticdatadistribution/DiagnosticDataDistribution.h"
#include "zul/services/immobilizer/Immobilizer.h"

namespace {

using tdia::peer::Bytes;
using tdia::peer::Catalog;
using tdia::peer::Json;
using tdia::peer::ValueError;

const Catalog& TheCatalog() {
    return Catalog::Generated();
}

struct Golden {
    const char* what;
    Json type;
    Json value;    // as written
    Bytes wire;    // as sent
    Json decoded;  // as read back
};

void PrintTo(const Golden& row, std::ostream* out) {
    *out << row.what;
}

class GoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenTest, EncodesToTheBytesAndDecodesBack) {
    const auto& row = GetParam();
    EXPECT_EQ(TheCatalog().Encode(row.type, row.value), row.wire);
    EXPECT_EQ(TheCatalog().DecodeAll(row.type, row.wire), row.decoded);
}

const char* kInfo = "zul::services::immobilizer::datatypes::DT_info_struct";
const char* kMeta = "px::dm::types::MetaInfoType";
const char* kStatus = "px::dm::types::DiagnosticConversationStatusType";

INSTANTIATE_TEST_SUITE_P(
    Types, GoldenTest,
    ::testing::Values(
        Golden{"uint16 from hex text", "uint16", "0x1f2", {0x01, 0xF2}, 0x1F2},
        Golden{"int16 negative", "int16", -2, {0xFF, 0xFE}, -2},
        Golden{"bool", "bool", true, {0x01}, true},
        Golden{"enumeration by name",
               "px::dm::types::UDSResponseCodeType",
               "kRequestOutOfRange",
               {0x31},
               "kRequestOutOfRange"},
        Golden{"enumeration value without a name",
               "px::dm::types::UDSResponseCodeType",
               0x12,
               {0x12},
               0x12},
        Golden{"string", "string", "ab", {0, 0, 0, 2, 'a', 'b'}, "ab"},
        Golden{"bytes", "bytes", "c4 7b209d", {0, 0, 0, 4, 0xC4, 0x7B, 0x20, 0x9D}, "c4 7b 20 9d"},
        Golden{"byte array",
               Json{{"array", "uint8"}, {"size", 2}},
               "0102",
               {0, 0, 0, 2, 1, 2},
               "01 02"},
        Golden{"vector of numbers",
               Json{{"vector", "uint16"}},
               Json::array({1, 2}),
               {0, 0, 0, 4, 0, 1, 0, 2},
               Json::array({1, 2})},
        Golden{"map of texts",
               kMeta,
               Json{{"k", "v"}},
               {0, 0, 0, 10, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v'},
               Json{{"k", "v"}}},
        Golden{"empty map", kMeta, Json(), {0, 0, 0, 0}, Json::object()},
        // A plain record: a member left out takes its default (the second text, empty).
        Golden{"plain record",
               kStatus,
               Json{{"activityStatus", 1}, {"text1", "x"}},
               {0, 0, 0, 10, 0x01, 0, 0, 0, 1, 'x', 0, 0, 0, 0},
               Json{{"activityStatus", 1}, {"text1", "x"}, {"text2", ""}}},
        // Tag-length-value: only the members given, each behind its tag; the text's length
        // field is the 4 bytes of wire type 7.
        Golden{"tag-length-value record",
               Json{{"vector", kInfo}},
               Json::array({Json{{"elementId", 1}, {"vin", "AB"}}}),
               {0, 0, 0, 18, 0, 0, 0, 14, 0x20, 0x00, 0, 0, 0, 1, 0x70, 0x05, 0, 0, 0, 2, 'A', 'B'},
               Json::array({Json{{"elementId", 1}, {"vin", "AB"}}})}),
    [](const ::testing::TestParamInfo<Golden>& row) {
        std::string name = row.param.what;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The catalog and the generated classes write the same bytes for the same record.
TEST(DescribedTest, WritesWhatTheGeneratedClassesWrite) {
    namespace serialization = px::com::someip::serialization;
    namespace dd = zul::services::diagnosticdatadistribution;
    dd::datatypes::DT_DiagnosticValuesResultType result;
    result.requestedNameSpace = 1;
    result.valueCount = 1;
    result.hashvalue = 0x0102030405060708ULL;
    result.dataId = 0x04FE;
    result.diagnosticData = {0x00, 0x10, 0x00};
    result.diagReturnType =
        dd::datatypes::DiagnosticValuesResultType_diagReturnType::DIAG_RESULT_WRONG_PARAMETER;
    const Json value{
        {"requestedNameSpace", 1},           {"valueCount", 1},
        {"hashvalue", "0x0102030405060708"}, {"dataId", 1278},
        {"diagnosticData", "00 10 00"},      {"diagReturnType", "DIAG_RESULT_WRONG_PARAMETER"}};
    EXPECT_EQ(TheCatalog().Encode("zul::services::diagnosticdatadistribution::datatypes::"
                                  "DT_DiagnosticValuesResultType",
                                  value),
              serialization::encode(result));

    zul::services::immobilizer::datatypes::DT_info_struct info;
    info.elementId = 7U;
    info.value3 = true;
    info.vin = std::string{"WTD12345678901234"};
    EXPECT_EQ(TheCatalog().Encode(
                  kInfo, Json{{"elementId", 7}, {"value3", true}, {"vin", "WTD12345678901234"}}),
              serialization::encode(info));
}

// A method's request and answer: the arguments in order without anything around them, an
// argument left out as its default; the output decoded member by member.
TEST(DescribedTest, MethodPayloads) {
    const auto* security = TheCatalog().Find("SecurityAccess");
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->service, "px::dm::securityaccess::SecurityAccess");
    const auto* compare = security->Method("CompareKey");
    ASSERT_NE(compare, nullptr);
    // A CompareKey of c4 7b 20 9d with empty meta information.
    EXPECT_EQ(TheCatalog().EncodeArguments(*compare, Json{{"key", "c47b209d"}}),
              (Bytes{0, 0, 0, 4, 0xC4, 0x7B, 0x20, 0x9D, 0, 0, 0, 0}));
    EXPECT_EQ(TheCatalog().DecodeOutput(*compare, Bytes{0x01}), Json::array({"kKeyInvalid"}));
    const auto* getSeed = security->Method("2");
    ASSERT_NE(getSeed, nullptr);
    EXPECT_EQ(getSeed->name, "GetSeed");
    EXPECT_EQ(security->Method("0x1"), compare);
    EXPECT_EQ(security->Method("two"), nullptr);
    EXPECT_EQ(security->Method("10"), nullptr);  // 0x10: no such method
}

struct Misfit {
    const char* what;
    Json type;
    Json value;
    const char* message;
};

// Values that do not fit are refused with what is wrong, never sent short.
TEST(DescribedTest, RefusesWhatDoesNotFit) {
    const std::vector<Misfit> rows{
        {"odd hex", "bytes", "c47", "odd number of hexadecimal digits"},
        {"not hex", "bytes", "c4 7x", "'x', not a hexadecimal digit"},
        {"too big", "uint8", 256, "does not fit uint8"},
        {"negative unsigned", "uint32", -1, "does not fit uint32"},
        {"not a number", "uint16", "two", "is not a number"},
        {"wrong array size", Json{{"array", "uint8"}, {"size", 3}}, "0102", "has 2 bytes, not 3"},
        {"unknown member", kInfo, Json{{"vinn", "x"}}, "no member 'vinn'"},
        {"text for a record", kStatus, "x", "is not a record"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            TheCatalog().Encode(row.type, row.value);
            ADD_FAILURE() << "encoded";
        } catch (const ValueError& error) {
            EXPECT_NE(std::string{error.what()}.find(row.message), std::string::npos)
                << error.what();
        }
    }
}

// Bytes that do not hold the value are refused, whatever they claim.
TEST(DescribedTest, RefusesBytesThatDoNotHoldTheValue) {
    const std::vector<std::pair<Json, Bytes>> rows{
        {"uint32", {0, 0, 1}},
        {"string", {0, 0, 0, 9, 'a'}},
        {Json{{"array", "uint8"}, {"size", 2}}, {0, 0, 0, 1, 7}},
        {Json{{"vector", kInfo}}, {0, 0, 0, 6, 0, 0, 0, 9, 0x20, 0x00}},
        {"uint8", {1, 2}},
    };
    for (const auto& [type, bytes] : rows) {
        SCOPED_TRACE(type.dump() + " " + tdia::peer::Hex(bytes));
        EXPECT_THROW(TheCatalog().DecodeAll(type, bytes), ValueError);
    }
}

TEST(DescribedTest, FindsServicesByShortNameUnlessAmbiguous) {
    std::vector<std::string> candidates;
    EXPECT_EQ(TheCatalog().Find("immobilizer")->service, "zul::services::immobilizer::Immobilizer");
    EXPECT_EQ(TheCatalog().Find("DataElement_vector_uint8", &candidates)->service,
              "px::dm::data_element_vector_uint8::DataElement_vector_uint8");
    EXPECT_EQ(TheCatalog().Find("NoSuchService", &candidates), nullptr);
    EXPECT_TRUE(candidates.empty());
}

}  // namespace
