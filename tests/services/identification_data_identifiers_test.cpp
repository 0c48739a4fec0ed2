// The identification data identifiers backed by the key-value store, played against as the
// Diagnostic Manager plays them: raw bytes on the wire and generated proxies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "identification_data_identifiers_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/identification_data_identifiers.hpp"

namespace {

using ara::per::KvsType;
using tdia::test::Counting;
using tdia::test::RawReply;
using tdia::test::ReadRaw;
using tdia::test::WithLength;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace diag = zul::services::diag;
namespace reply_code = px::com::someip::reply_code;
using Bytes = std::vector<std::uint8_t>;
using namespace tdia::test::stored_identifiers;

// One row of the table: what the store holds under the key, the raw Read to call, and the reply
// code and payload expected on the wire.
struct PayloadCase {
    const char* name;
    const char* key;
    std::optional<Bytes> stored;  // nothing: the key is missing
    // A ReadRaw<Interface> for the identifier under test, so one test body serves every service in
    // the table.
    RawReply (*read)();
    // This is kOk, kHandlerFailed, or 2 with the payload {0x31}. The concurrency test shows that
    // last one reaching a proxy as UDSServiceFailed with kRequestOutOfRange.
    std::uint8_t code;
    Bytes payload;
};

// gtest prints a failing parameter through this, so the case shows as its name instead of its raw
// bytes.
void PrintTo(const PayloadCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class StoredPayloadTest : public StoredIdentifiersTest,
                          public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(StoredPayloadTest, ReadAnswersTheStoredBytesOnTheWire) {
    const auto& param = GetParam();
    // A case with no stored value skips the write, so the key stays unset and the Read meets a
    // missing key.
    if (param.stored) {
        Store(param.key, *param.stored);
    }
    const auto reply = param.read();
    EXPECT_EQ(reply.code, param.code);
    EXPECT_EQ(reply.payload, param.payload);
}

const Bytes kZeros26(26, 0);

// Every record takes the front of the stored value: a longer value is cut and a shorter one padded
// with zeros. SwclLong stores 0xA1..0xA8 and gets 0xA1..0xA5 back. TechSpecShortLeavesZeros gets
// its 3 bytes then 23 zeros, 26 in all. The two name arrays are answered behind their length. A
// missing key gives kHandlerFailed with no payload for four identifiers and the refusal 0x31 for
// 0xF1B4. 0xF1B6 answers four zeros unless exactly 4 bytes are stored, and even for a missing key.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, StoredPayloadTest,
    ::testing::Values(
        // 0x01A6: one byte, then two 16-bit numbers high byte first.
        PayloadCase{"SwclExact", "SWCLIdentification", Bytes{0x11, 0x22, 0x33, 0x44, 0x55},
                    &ReadRaw<Swcl>, reply_code::kOk, Bytes{0x11, 0x22, 0x33, 0x44, 0x55}},
        PayloadCase{"SwclLong", "SWCLIdentification", Counting(0xA1, 8), &ReadRaw<Swcl>,
                    reply_code::kOk, Counting(0xA1, 5)},
        PayloadCase{"SwclShortLeavesZeros", "SWCLIdentification", Bytes{0x11, 0x22}, &ReadRaw<Swcl>,
                    reply_code::kOk, Bytes{0x11, 0x22, 0, 0, 0}},
        PayloadCase{"SwclEmptyValue", "SWCLIdentification", Bytes{}, &ReadRaw<Swcl>,
                    reply_code::kOk, Bytes(5, 0)},
        PayloadCase{"SwclMissingIsAHandlerFailure", "SWCLIdentification", std::nullopt,
                    &ReadRaw<Swcl>, reply_code::kHandlerFailed, Bytes{}},
        // 0x01A7: one byte and one 16-bit number.
        PayloadCase{"VendorExact", "SoftwareVendor", Bytes{0xAB, 0xCD, 0xEF}, &ReadRaw<Vendor>,
                    reply_code::kOk, Bytes{0xAB, 0xCD, 0xEF}},
        PayloadCase{"VendorLong", "SoftwareVendor", Counting(1, 6), &ReadRaw<Vendor>,
                    reply_code::kOk, Counting(1, 3)},
        PayloadCase{"VendorShortLeavesZeros", "SoftwareVendor", Bytes{0xAB, 0xCD}, &ReadRaw<Vendor>,
                    reply_code::kOk, Bytes{0xAB, 0xCD, 0}},
        PayloadCase{"VendorMissingIsAHandlerFailure", "SoftwareVendor", std::nullopt,
                    &ReadRaw<Vendor>, reply_code::kHandlerFailed, Bytes{}},
        // 0xF197: an array of 13 bytes behind its length.
        PayloadCase{"SystemNameExact", "ZUSystemNameOrEngineType", Counting(0x30, 13),
                    &ReadRaw<SystemName>, reply_code::kOk, WithLength(Counting(0x30, 13))},
        PayloadCase{"SystemNameLong", "ZUSystemNameOrEngineType", Counting(0x30, 20),
                    &ReadRaw<SystemName>, reply_code::kOk, WithLength(Counting(0x30, 13))},
        PayloadCase{"SystemNameShortLeavesZeros", "ZUSystemNameOrEngineType", Counting(0x30, 4),
                    &ReadRaw<SystemName>, reply_code::kOk,
                    WithLength(Bytes{0x30, 0x31, 0x32, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        PayloadCase{"SystemNameMissingIsAHandlerFailure", "ZUSystemNameOrEngineType", std::nullopt,
                    &ReadRaw<SystemName>, reply_code::kHandlerFailed, Bytes{}},
        // 0xF1AA: an array of 5 bytes behind its length.
        PayloadCase{"WorkshopNameExact", "ZUWorkshopSystemName", Counting(0x41, 5),
                    &ReadRaw<WorkshopName>, reply_code::kOk, WithLength(Counting(0x41, 5))},
        PayloadCase{"WorkshopNameLong", "ZUWorkshopSystemName", Counting(0x41, 9),
                    &ReadRaw<WorkshopName>, reply_code::kOk, WithLength(Counting(0x41, 5))},
        PayloadCase{"WorkshopNameShortLeavesZeros", "ZUWorkshopSystemName", Bytes{0x41, 0x42},
                    &ReadRaw<WorkshopName>, reply_code::kOk,
                    WithLength(Bytes{0x41, 0x42, 0, 0, 0})},
        PayloadCase{"WorkshopNameMissingIsAHandlerFailure", "ZUWorkshopSystemName", std::nullopt,
                    &ReadRaw<WorkshopName>, reply_code::kHandlerFailed, Bytes{}},
        // 0xF1B4: 26 single bytes; a missing key is refused with 0x31.
        PayloadCase{"TechSpecExact", "TechnicalSpecificationsVersion", Counting(1, 26),
                    &ReadRaw<TechSpec>, reply_code::kOk, Counting(1, 26)},
        PayloadCase{"TechSpecLong", "TechnicalSpecificationsVersion", Counting(1, 30),
                    &ReadRaw<TechSpec>, reply_code::kOk, Counting(1, 26)},
        PayloadCase{"TechSpecShortLeavesZeros", "TechnicalSpecificationsVersion",
                    Bytes{0x07, 0x08, 0x09}, &ReadRaw<TechSpec>, reply_code::kOk,
                    tdia::test::Join(Bytes{0x07, 0x08, 0x09}, Bytes(23, 0))},
        PayloadCase{"TechSpecMissingIsRefused", "TechnicalSpecificationsVersion", std::nullopt,
                    &ReadRaw<TechSpec>, 2, Bytes{0x31}},
        // 0xF1B6: two 16-bit numbers, from the store only when it holds exactly 4 bytes.
        PayloadCase{"SystemIdExact", "SystemIdentification", Bytes{0x01, 0x02, 0x03, 0x04},
                    &ReadRaw<SystemId>, reply_code::kOk, Bytes{0x01, 0x02, 0x03, 0x04}},
        PayloadCase{"SystemIdShortAnswersZeros", "SystemIdentification", Bytes{0x01, 0x02, 0x03},
                    &ReadRaw<SystemId>, reply_code::kOk, Bytes(4, 0)},
        PayloadCase{"SystemIdLongAnswersZeros", "SystemIdentification", Counting(1, 5),
                    &ReadRaw<SystemId>, reply_code::kOk, Bytes(4, 0)},
        PayloadCase{"SystemIdMissingAnswersZeros", "SystemIdentification", std::nullopt,
                    &ReadRaw<SystemId>, reply_code::kOk, Bytes(4, 0)}),
    tdia::test::CaseName{});

// The proxies receive numbers built high byte first from the stored bytes. Stored 0x11 0x22 0x33
// 0x44 0x55 gives 0x11, 0x2233 and 0x4455. Stored 0x01 0xFE 0x02 gives 0x01 and 0xFE02.
TEST_F(StoredIdentifiersTest, ProxiesReceiveTheNumbersBuiltFromTheStoredBytes) {
    Store("SWCLIdentification", {0x11, 0x22, 0x33, 0x44, 0x55});
    Store("SoftwareVendor", {0x01, 0xFE, 0x02});
    Store("SystemIdentification", {0x12, 0x34, 0xAB, 0xCD});

    diag::d_01a6::proxy::DataIdentifier_SWCLIdentificationProxy swcl{tdia::test::FindOne<Swcl>()};
    const auto identification = swcl.Read(px::dm::types::MetaInfoType{}).get();
    EXPECT_EQ(identification.dataElement1, 0x11);
    EXPECT_EQ(identification.dataElement2, 0x2233);
    EXPECT_EQ(identification.dataElement3, 0x4455);

    diag::d_01a7::proxy::DataIdentifier_SoftwareVendorProxy vendor{tdia::test::FindOne<Vendor>()};
    const auto vendorRecord = vendor.Read(px::dm::types::MetaInfoType{}).get();
    EXPECT_EQ(vendorRecord.dataElement1, 0x01);
    EXPECT_EQ(vendorRecord.dataElement2, 0xFE02);

    diag::d_f1b6::proxy::DataIdentifier_SystemIdentificationProxy systemId{
        tdia::test::FindOne<SystemId>()};
    const auto system = systemId.Read(px::dm::types::MetaInfoType{}).get();
    EXPECT_EQ(system.dataElement1, 0x1234);
    EXPECT_EQ(system.dataElement2, 0xABCD);
}

TEST_F(StoredIdentifiersTest, TechSpecLogsTheReadAndTheSuccessLine) {
    Store("TechnicalSpecificationsVersion", Counting(1, 26));
    // The log is cleared after the Store, so only the Read's own lines are compared.
    m_log.Clear();
    ASSERT_EQ(ReadRaw<TechSpec>().code, reply_code::kOk);
    EXPECT_THAT(
        tdia::test::DefaultContextLines(m_log),
        ElementsAre(tdia::test::Info("DataIdentifier_TechnicalSpecificationsVersion_impl: Read"),
                    tdia::test::Info("DataIdentifier_TechnicalSpecificationsVersion_impl: Read: "
                                     "TechnicalSpecificationsVersion were read successfully.")));
}

// With the key missing, the default context holds the Read line, the reader's missing-key line,
// then the error line, and the reply is the refusal code 2.
TEST_F(StoredIdentifiersTest, TechSpecMissingKeyLogsTheReaderLineThenTheErrorAndTriesAgain) {
    m_log.Clear();
    EXPECT_EQ(ReadRaw<TechSpec>().code, 2);
    EXPECT_THAT(
        tdia::test::DefaultContextLines(m_log),
        ElementsAre(tdia::test::Info("DataIdentifier_TechnicalSpecificationsVersion_impl: Read"),
                    tdia::test::MissingKey("TechnicalSpecificationsVersion"),
                    tdia::test::Error({"DataIdentifier_TechnicalSpecificationsVersion_impl: "
                                       "Could not find TechnicalSpecificationsVersion in KVS "
                                       "file"})));

    // Once the key is stored, the next Read answers it, so the earlier failure is not remembered
    // between Reads.
    Store("TechnicalSpecificationsVersion", Counting(0x40, 26));
    const auto reply = ReadRaw<TechSpec>();
    EXPECT_EQ(reply.code, reply_code::kOk);
    EXPECT_EQ(reply.payload, Counting(0x40, 26));
}

// ThrowingCase names this class in its function pointer, and the class names ThrowingCase as its
// parameter, so it is declared ahead.
class ThrowingReadTest;

// The identifiers whose Read throws for a missing key: the exception names the key, the
// Diagnostic Manager gets 0x80, and the next Read reads the store again.
struct ThrowingCase {
    // Each case names the key that goes missing and gives both ways to read: through the runtime,
    // and straight on the service object.
    const char* name;
    const char* key;
    RawReply (*read)();
    // Calls the service's Read directly, to see the exception the runtime turns into 0x80.
    void (*readDirectly)(ThrowingReadTest&);
    // The default-context lines of a Read that finds nothing.
    std::vector<tdia::test::LogLine> lines;
};

void PrintTo(const ThrowingCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The accessors make the fixture's protected services reachable from the cases' lambdas, which are
// not members.
class ThrowingReadTest : public StoredIdentifiersTest,
                         public ::testing::WithParamInterface<ThrowingCase> {
  public:
    diag::d_01a6::DataIdentifier_SWCLIdentification_impl& Swcl() { return m_swcl; }
    diag::d_01a7::DataIdentifier_SoftwareVendor_impl& Vendor() { return m_vendor; }
    diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType_impl& SystemName() {
        return m_systemName;
    }
    diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName_impl& WorkshopName() {
        return m_workshopName;
    }
};

// A Read called straight on the service throws std::runtime_error naming the key. Through the
// runtime the same failure comes back as kHandlerFailed with an empty payload.
TEST_P(ThrowingReadTest, AMissingKeyThrowsItsNameAndTheNextReadTriesAgain) {
    const auto& param = GetParam();
    try {
        param.readDirectly(*this);
        ADD_FAILURE() << "a missing key did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Could not find " + std::string{param.key} + " in KVS file");
    }

    // Cleared after the direct call, so only the runtime Read's lines are compared with the case.
    m_log.Clear();
    const auto refused = param.read();
    EXPECT_EQ(refused.code, reply_code::kHandlerFailed);
    EXPECT_THAT(refused.payload, IsEmpty());
    EXPECT_EQ(tdia::test::DefaultContextLines(m_log), param.lines);

    // 13 bytes cover each of the four records (5, 3, 13 and 5 bytes), so every one of them answers
    // without zeros once the key exists.
    Store(param.key, Counting(0x61, 13));
    const auto answered = param.read();
    EXPECT_EQ(answered.code, reply_code::kOk);
    EXPECT_FALSE(answered.payload.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, ThrowingReadTest,
    ::testing::Values(
        ThrowingCase{"Swcl",
                     "SWCLIdentification",
                     &ReadRaw<Swcl>,
                     [](ThrowingReadTest& test) { test.Swcl().Read({}); },
                     // No Read line at all, only the reader's.
                     {tdia::test::MissingKey("SWCLIdentification")}},
        ThrowingCase{"Vendor",
                     "SoftwareVendor",
                     &ReadRaw<Vendor>,
                     [](ThrowingReadTest& test) { test.Vendor().Read({}); },
                     {tdia::test::Info("DataIdentifier_SoftwareVendor_impl: Read"),
                      tdia::test::MissingKey("SoftwareVendor")}},
        ThrowingCase{"SystemName",
                     "ZUSystemNameOrEngineType",
                     &ReadRaw<SystemName>,
                     [](ThrowingReadTest& test) { test.SystemName().Read({}); },
                     {tdia::test::Info("DataIdentifier_ZUSystemNameOrEngineType_impl: Read"),
                      tdia::test::MissingKey("ZUSystemNameOrEngineType")}},
        ThrowingCase{"WorkshopName",
                     "ZUWorkshopSystemName",
                     &ReadRaw<WorkshopName>,
                     [](ThrowingReadTest& test) { test.WorkshopName().Read({}); },
                     {tdia::test::Info("DataIdentifier_ZUWorkshopSystemName_impl: Read"),
                      tdia::test::MissingKey("ZUWorkshopSystemName")}}),
    tdia::test::CaseName{});

// With the key missing the Read answers four zeros. Four stored bytes are answered as they are.
// Two bytes bring back zeros, so a value is not kept from an earlier Read.
TEST_F(StoredIdentifiersTest, SystemIdReadsTheStoreAgainOnEveryRead) {
    EXPECT_EQ(ReadRaw<SystemId>().payload, Bytes(4, 0));
    Store("SystemIdentification", {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(ReadRaw<SystemId>().payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    Store("SystemIdentification", {0xDE, 0xAD});
    EXPECT_EQ(ReadRaw<SystemId>().payload, Bytes(4, 0));
}

}  // namespace
