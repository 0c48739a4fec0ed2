// Security access level 0x03/0x04 as the Diagnostic Manager uses it: through the generated proxy
// and with raw request bytes on the in-process runtime, with seed and key from a real store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "security_access_fixture.hpp"
#include "services/security/security_access_sa0304.hpp"
#include "support/com_support.hpp"
#include "support/echo_support.hpp"
#include "support/process.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace tdia::test::security_access;

TEST_F(SecurityAccessTest, GetSeedAnswersTheConfiguredSeedOnEveryCall) {
    Start({kSeedMember, kKeyMember});

    const auto first = GetSeedRaw();
    EXPECT_EQ(first.code, reply_code::kOk);
    EXPECT_THAT(first.payload, ElementsAre(0x00, 0x00, 0x00, 0x04, 0x3C, 0x91, 0x7E, 0xA4));
    Proxy proxy{tdia::test::FindOne<Interface>()};
    EXPECT_EQ(
        proxy.GetSeed(Bytes{0x01, 0x02}, MetaInfoType{{"source", "tester"}}).get().dataElement1,
        kSeed);
    EXPECT_EQ(GetSeedRaw().payload, first.payload);

    EXPECT_THAT(Errors(), IsEmpty());
    ExpectNoSecretIn(StopAndTakeStdout());
}

struct KeyCase {
    const char* name;
    Bytes key;
    std::uint8_t verdict;
};

void PrintTo(const KeyCase& row, std::ostream* out) {
    *out << row.name;
}

class CompareKeyTest : public SecurityAccessTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(CompareKeyTest, TheVerdictLooksAtTheFirstFourBytesOnlyAndIgnoresGetSeed) {
    Start({kSeedMember, kKeyMember});
    const auto& key = GetParam().key;

    const auto before = CompareKeyRaw(key);
    EXPECT_EQ(before.code, reply_code::kOk);
    EXPECT_THAT(before.payload, ElementsAre(GetParam().verdict));

    ASSERT_EQ(GetSeedRaw().code, reply_code::kOk);
    EXPECT_THAT(CompareKeyRaw(key).payload, ElementsAre(GetParam().verdict));
    Proxy proxy{tdia::test::FindOne<Interface>()};
    EXPECT_EQ(proxy.CompareKey(key, MetaInfoType{{"source", "tester"}}).get().dataElement1,
              static_cast<KeyCompareResultType>(GetParam().verdict));

    const std::string line = GetParam().verdict == 0
                                 ? "SecurityAccessSA0304_impl: CompareKey key: Valid\n"
                                 : "SecurityAccessSA0304_impl: CompareKey key: Invalid\n";
    const auto standardOutput = StopAndTakeStdout();
    EXPECT_EQ(standardOutput, "SecurityAccessSA0304_impl: CONSTRUCTOR\n" + line +
                                  "SecurityAccessSA0304_impl: GetSeed\n" + line + line +
                                  "SecurityAccessSA0304_impl: DESTRUCTOR\n");
    ExpectNoSecretIn(standardOutput);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CompareKeyTest,
    ::testing::Values(KeyCase{"Equal", kKey, 0},
                      KeyCase{"EqualWithFurtherBytes", {0xC7, 0x2D, 0x58, 0xE6, 0x00, 0xFF}, 0},
                      KeyCase{"FourthByteDiffers", {0xC7, 0x2D, 0x58, 0xE7}, 1},
                      KeyCase{"FirstByteDiffers", {0x47, 0x2D, 0x58, 0xE6}, 1},
                      KeyCase{"Empty", {}, 1}, KeyCase{"ThreeBytes", {0xC7, 0x2D, 0x58}, 1},
                      KeyCase{"TheSeed", kSeed, 1}),
    [](const auto& row) { return std::string{row.param.name}; });

// A store whose seed or expected key is unusable.
struct ConfigurationCase {
    const char* name;
    std::vector<std::string> storeMembers;
    Bytes seedAnswer;      // what GetSeed answers
    bool keysCanBeValid;   // whether the configured key is still accepted
    const char* storeKey;  // the store key the one error line names
};

void PrintTo(const ConfigurationCase& row, std::ostream* out) {
    *out << row.name;
}

class MisconfigurationTest : public SecurityAccessTest,
                             public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(MisconfigurationTest, IsLoggedOnceWithoutTheValueAndRefusesSafely) {
    Start(GetParam().storeMembers);

    const auto seed = GetSeedRaw();
    EXPECT_EQ(seed.code, reply_code::kOk);
    EXPECT_EQ(
        Proxy{tdia::test::FindOne<Interface>()}.GetSeed(Bytes{}, MetaInfoType{}).get().dataElement1,
        GetParam().seedAnswer);

    const std::uint8_t validKeyVerdict = GetParam().keysCanBeValid ? 0 : 1;
    for (const auto& key : {kKey, kFiveByteKey}) {
        EXPECT_THAT(CompareKeyRaw(key).payload, ElementsAre(validKeyVerdict));
    }
    for (const auto& key : {kSeed, Bytes{}, Bytes(4, 0x00), Bytes(4, 0xFF)}) {
        EXPECT_THAT(CompareKeyRaw(key).payload, ElementsAre(1));
    }

    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_THAT(errors[0].Text(), HasSubstr(GetParam().storeKey));
    EXPECT_THAT(errors[0].Text(), HasSubstr("configuration error"));
    ExpectNoSecretIn(StopAndTakeStdout());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, MisconfigurationTest,
    ::testing::Values(
        ConfigurationCase{"NoKey", {kSeedMember}, kSeed, false, "SecurityAccess0304Key"},
        ConfigurationCase{"FiveByteKey",
                          {kSeedMember, Binary("SecurityAccess0304Key", kFiveByteKey)},
                          kSeed,
                          false,
                          "SecurityAccess0304Key"},
        ConfigurationCase{"ThreeByteKey",
                          {kSeedMember, Binary("SecurityAccess0304Key", {0xC7, 0x2D, 0x58})},
                          kSeed,
                          false,
                          "SecurityAccess0304Key"},
        ConfigurationCase{"KeyAsText",
                          {kSeedMember, R"("SecurityAccess0304Key": "c72d58e6")"},
                          kSeed,
                          false,
                          "SecurityAccess0304Key"},
        ConfigurationCase{"NoSeed", {kKeyMember}, {}, true, "SecurityAccess0304Seed"},
        ConfigurationCase{
            "FiveByteSeed",
            {kKeyMember, Binary("SecurityAccess0304Seed", {0x3C, 0x91, 0x7E, 0xA4, 0x01})},
            {},
            true,
            "SecurityAccess0304Seed"}),
    [](const auto& row) { return std::string{row.param.name}; });

TEST_F(SecurityAccessTest, AnEmptyStoreRefusesEveryKeyAndAnswersAnEmptySeed) {
    Start({});
    EXPECT_THAT(GetSeedRaw().payload, ElementsAre(0x00, 0x00, 0x00, 0x00));
    EXPECT_THAT(CompareKeyRaw(kKey).payload, ElementsAre(1));
    EXPECT_THAT(CompareKeyRaw(Bytes(4, 0x00)).payload, ElementsAre(1));
    EXPECT_EQ(Errors().size(), 2U);
    ExpectNoSecretIn(StopAndTakeStdout());
}

TEST_F(SecurityAccessTest, TheExampleStoreConfiguresAUsableSeedAndKey) {
    ::setenv("TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR, 1);
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl reader;
    Bytes key;
    ASSERT_TRUE(reader.GetDidKeyValue(SecurityAccessSA0304_impl::kKeyStoreKey, key));
    m_service = std::make_unique<SecurityAccessSA0304_impl>(reader);
    m_service->OfferService();

    EXPECT_THAT(GetSeedRaw().payload, ::testing::SizeIs(8U));
    EXPECT_THAT(CompareKeyRaw(key).payload, ElementsAre(0));
    EXPECT_THAT(Errors(), IsEmpty());
    StopAndTakeStdout();
}

TEST_F(SecurityAccessTest, EveryTextGoesToStandardOutputAndThenToTheInfoLog) {
    Start({kSeedMember, kKeyMember});
    const auto cancel = tdia::test::CallMetaOnly<Interface, Interface::Cancel>();
    EXPECT_EQ(cancel.code, reply_code::kOk);
    EXPECT_THAT(cancel.payload, IsEmpty());
    ASSERT_EQ(GetSeedRaw().code, reply_code::kOk);
    ASSERT_THAT(CompareKeyRaw(kKey).payload, ElementsAre(0));
    ASSERT_THAT(CompareKeyRaw({}).payload, ElementsAre(1));
    const auto standardOutput = StopAndTakeStdout();

    tdia::test::ExpectEchoed(
        standardOutput, m_log,
        {"SecurityAccessSA0304_impl: CONSTRUCTOR", "SecurityAccessSA0304_impl: Cancel",
         "SecurityAccessSA0304_impl: GetSeed", "SecurityAccessSA0304_impl: CompareKey key: Valid",
         "SecurityAccessSA0304_impl: CompareKey key: Invalid",
         "SecurityAccessSA0304_impl: DESTRUCTOR"});
    ExpectNoSecretIn(standardOutput);
}

}  // namespace
