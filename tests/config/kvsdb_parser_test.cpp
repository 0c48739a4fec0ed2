#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ara/log/capture.h"
#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "support/process.hpp"

namespace {

using ara::per::KvsType;
using tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kStore = R"({
    "text": "hello",
    "five": {"$binary": "0102030405"},
    "numbers": [1, 256, 511],
    "entries": {"first": "a", "second": [1, 2], "third": {"$binary": "ff"}},
    "plain": 7
})";

class ReaderTest : public ::testing::Test {
  protected:
    ReaderTest() {
        m_dir.Write("Sarvik_Kvs.json", kStore);
        ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1);
    }

    std::vector<ara::log::CapturedMessage> Messages() const { return m_capture.Messages(); }

    tdia::test::TempDir m_dir;
    ara::log::LogCapture m_capture;
};

TEST_F(ReaderTest, ConstructionCreatesTheKvdbContextAndWritesNothing) {
    ecudiag_kvsdb_parser_impl reader;
    EXPECT_EQ(ara::log::CreateLogger("KVDB", "other").Description(), "ECU_DIAG KVSDB Parser");
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(ReaderTest, AMissingKeyLeavesEveryOutputUntouched) {
    ecudiag_kvsdb_parser_impl reader;
    std::string text{"old"};
    std::vector<std::uint8_t> bytes{9};
    std::vector<std::uint64_t> numbers{9};
    std::vector<KvsType> entries{KvsType{"old"}};

    EXPECT_FALSE(reader.GetStringKeyValue("absent", text));
    EXPECT_FALSE(reader.GetDidKeyValue("absent", bytes));
    EXPECT_FALSE(reader.GetDidKeyValue("absent", numbers));
    EXPECT_FALSE(reader.GetDidKeyValue("absent", entries));

    EXPECT_EQ(text, "old");
    EXPECT_THAT(bytes, ElementsAre(9));
    EXPECT_THAT(numbers, ElementsAre(9U));
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].GetString(), "old");

    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 4U);
    for (const auto& message : messages) {
        EXPECT_EQ(message.level, ara::log::LogLevel::kVerbose);
        EXPECT_EQ(message.context, ara::log::kDefaultContextId);
        EXPECT_THAT(
            message.arguments,
            ElementsAre(ara::log::Argument{std::string{"The status of Getting value for the key "}},
                        ara::log::Argument{std::string{"absent"}},
                        ara::log::Argument{std::string{": is not Successfull"}}));
    }
}

TEST_F(ReaderTest, ByteAndNumberGettersReadBinaryValuesAndCutArrayItems) {
    ecudiag_kvsdb_parser_impl reader;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> numbers;

    ASSERT_TRUE(reader.GetDidKeyValue("five", bytes));
    EXPECT_THAT(bytes, ElementsAre(1, 2, 3, 4, 5));
    ASSERT_TRUE(reader.GetDidKeyValue("five", numbers));
    EXPECT_THAT(numbers, ElementsAre(1U, 2U, 3U, 4U, 5U));

    ASSERT_TRUE(reader.GetDidKeyValue("numbers", bytes));
    EXPECT_THAT(bytes, ElementsAre(1, 0, 255));
    ASSERT_TRUE(reader.GetDidKeyValue("numbers", numbers));
    EXPECT_THAT(numbers, ElementsAre(1U, 256U, 511U));
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(ReaderTest, AValueOfAnotherKindIsNotAnError) {
    ecudiag_kvsdb_parser_impl reader;
    std::vector<std::uint8_t> bytes{1, 2};
    std::vector<std::uint64_t> numbers{3};
    std::vector<KvsType> entries{KvsType{"old"}};
    std::string text{"old"};

    EXPECT_TRUE(reader.GetDidKeyValue("text", bytes));
    EXPECT_THAT(bytes, IsEmpty());
    EXPECT_TRUE(reader.GetDidKeyValue("plain", numbers));
    EXPECT_THAT(numbers, IsEmpty());
    EXPECT_TRUE(reader.GetDidKeyValue("five", entries));
    EXPECT_THAT(entries, IsEmpty());
    EXPECT_TRUE(reader.GetStringKeyValue("numbers", text));
    EXPECT_EQ(text, "");
}

TEST_F(ReaderTest, TheEntryGetterCopiesEveryItemInStoredOrder) {
    ecudiag_kvsdb_parser_impl reader;
    std::vector<KvsType> entries{KvsType{"old"}, KvsType{"older"}, KvsType{"oldest"},
                                 KvsType{"gone"}};
    ASSERT_TRUE(reader.GetDidKeyValue("entries", entries));
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].GetKey(), "first");
    EXPECT_EQ(entries[0].GetString(), "a");
    EXPECT_EQ(entries[1].GetKey(), "second");
    EXPECT_EQ(entries[1].GetNumberOfArrayItems(), 2U);
    EXPECT_EQ(entries[2].GetKey(), "third");
    EXPECT_THAT(entries[2].GetBinaryArray(), ElementsAre(0xFF));
}

TEST_F(ReaderTest, ASuccessfulReadReplacesTheWholeOutput) {
    ecudiag_kvsdb_parser_impl reader;
    std::string text{"a much longer text than hello"};
    std::vector<std::uint8_t> bytes(40, 0xEE);
    ASSERT_TRUE(reader.GetStringKeyValue("text", text));
    EXPECT_EQ(text, "hello");
    ASSERT_TRUE(reader.GetDidKeyValue("five", bytes));
    EXPECT_EQ(bytes.size(), 5U);
}

TEST_F(ReaderTest, EveryCallReadsTheStoreAgain) {
    ecudiag_kvsdb_parser_impl reader;
    ara::per::KeyValueStorage store{"Sarvik_Kvs"};
    std::string text;
    ASSERT_TRUE(reader.GetStringKeyValue("text", text));
    store.SetValue("text", KvsType{"changed"});
    ASSERT_TRUE(reader.GetStringKeyValue("text", text));
    EXPECT_EQ(text, "changed");
    store.RemoveKey("text");
    EXPECT_FALSE(reader.GetStringKeyValue("text", text));
    EXPECT_EQ(text, "changed");
}

}  // namespace
