#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ara/per/key_value_storage.h"
#include "per_fixture.hpp"

namespace {

using ara::per::KeyValueStorage;
using ara::per::KvsType;
using tdia::test::KeyValueStorageTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(KeyValueStorageTest, ReadsEveryKindOfValue) {
    WriteStore("Store", R"({
        "text": "AO",
        "flag": true,
        "count": 18446744073709551615,
        "negative": -3,
        "ratio": 0.5,
        "blob": {"$binary": "01 02 ff"},
        "numbers": [1, 256, 511]
    })");
    KeyValueStorage store{"Store"};

    const auto text = store.GetValue("text");
    EXPECT_EQ(text.GetStatus(), KvsType::kSuccess);
    EXPECT_EQ(text.GetType(), KvsType::kString);
    EXPECT_EQ(text.GetString(), "AO");
    EXPECT_EQ(text.GetKey(), "text");
    EXPECT_TRUE(store.GetValue("flag").GetBool());
    EXPECT_EQ(store.GetValue("count").GetUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(store.GetValue("negative").GetSInt64(), -3);
    EXPECT_DOUBLE_EQ(store.GetValue("ratio").GetFloat64(), 0.5);

    const auto blob = store.GetValue("blob");
    EXPECT_EQ(blob.GetType(), 12);
    EXPECT_FALSE(blob.IsArray());
    EXPECT_THAT(blob.GetBinaryArray(), ElementsAre(0x01, 0x02, 0xFF));

    auto numbers = store.GetValue("numbers");
    ASSERT_TRUE(numbers.IsArray());
    ASSERT_EQ(numbers.GetNumberOfArrayItems(), 3U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 1U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 256U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 511U);
    EXPECT_NE(numbers.GetNextArrayItem().GetStatus(), KvsType::kSuccess);
    numbers.ResetArrayItemGetter();
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 1U);
    EXPECT_TRUE(ErrorLog().empty()) << ErrorLog();
}

TEST_F(KeyValueStorageTest, ObjectsAreArraysOfKeyedItemsInFileOrder) {
    WriteStore("Store", R"({"SWCO_List": {
        "Zeta_Exe": {"SWCO_number": {"$binary": "1234"}, "VendorID": [1, 2]},
        "Alpha_Exe": {"ZUSparePartNumber": "A123"}
    }})");
    KeyValueStorage store{"Store"};
    auto list = store.GetValue("SWCO_List");
    ASSERT_EQ(list.GetNumberOfArrayItems(), 2U);
    auto first = list.GetNextArrayItem();
    auto second = list.GetNextArrayItem();
    EXPECT_EQ(first.GetKey(), "Zeta_Exe");
    EXPECT_EQ(second.GetKey(), "Alpha_Exe");
    ASSERT_EQ(first.GetNumberOfArrayItems(), 2U);
    const auto number = first.GetNextArrayItem();
    EXPECT_EQ(number.GetKey(), "SWCO_number");
    EXPECT_THAT(number.GetBinaryArray(), ElementsAre(0x12, 0x34));
    EXPECT_EQ(first.GetNextArrayItem().GetKey(), "VendorID");
    EXPECT_EQ(second.GetNextArrayItem().GetString(), "A123");
}

TEST_F(KeyValueStorageTest, AMissingKeyHasANonZeroStatus) {
    WriteStore("Store", R"({"present": "x"})");
    KeyValueStorage store{"Store"};
    const auto missing = store.GetValue("absent");
    EXPECT_NE(missing.GetStatus(), KvsType::kSuccess);
    EXPECT_FALSE(store.HasKey("absent"));
}

struct BrokenStore {
    const char* name;
    const char* content;  // null: no file at all
    const char* reason;
    friend std::ostream& operator<<(std::ostream& out, const BrokenStore& c) {
        return out << c.name;
    }
};

class BrokenStoreTest : public KeyValueStorageTest,
                        public ::testing::WithParamInterface<BrokenStore> {};

TEST_P(BrokenStoreTest, IsReportedAndEveryKeyReadsAsMissing) {
    const auto& param = GetParam();
    if (param.content != nullptr) {
        WriteStore("Store", param.content);
    }
    KeyValueStorage store{"Store"};
    EXPECT_NE(store.GetValue("PARTITION_NAME").GetStatus(), KvsType::kSuccess);
    EXPECT_TRUE(store.GetAllKeys().empty());
    EXPECT_THAT(ErrorLog(), HasSubstr(m_dir.Path() + "/Store.json"));
    EXPECT_THAT(ErrorLog(), HasSubstr(param.reason));
    EXPECT_THAT(ErrorLog(), HasSubstr("every key reads as missing"));
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenStoreTest,
                         ::testing::Values(BrokenStore{"Missing", nullptr, "cannot be opened"},
                                           BrokenStore{"Truncated", R"({"PARTITION_NAME": "AO")",
                                                       "is not valid JSON"},
                                           BrokenStore{"Empty", "", "is not valid JSON"},
                                           BrokenStore{"NotAnObject", R"(["PARTITION_NAME", "AO"])",
                                                       "must hold one JSON object"}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(KeyValueStorageTest, AnUnusableValueSkipsOnlyItsKey) {
    WriteStore("Store", R"({
        "good": "kept",
        "nothing": null,
        "badhex": {"$binary": "0g"},
        "oddhex": {"$binary": "123"},
        "deep": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]
    })");
    KeyValueStorage store{"Store"};
    EXPECT_EQ(store.GetValue("good").GetString(), "kept");
    for (const char* key : {"nothing", "badhex", "oddhex", "deep"}) {
        EXPECT_NE(store.GetValue(key).GetStatus(), KvsType::kSuccess) << key;
        EXPECT_THAT(ErrorLog(), HasSubstr(std::string{"key "} + key)) << key;
    }
}

TEST_F(KeyValueStorageTest, ADatabaseNameIsNeverAPath) {
    m_dir.Write("inner/Store.json", R"({"k": "v"})");
    KeyValueStorage store{"inner/Store"};
    EXPECT_NE(store.GetValue("k").GetStatus(), KvsType::kSuccess);
    EXPECT_THAT(ErrorLog(), HasSubstr("not a valid database name"));
}

TEST_F(KeyValueStorageTest, StoragesOfOneDatabaseShareChangesUntilAllAreClosed) {
    WriteStore("Store", R"({"k": "file"})");
    {
        KeyValueStorage reader{"Store"};
        KeyValueStorage writer{"Store"};
        writer.SetValue("k", KvsType{"changed"});
        writer.SetValue("new", KvsType::Binary({1, 2}));
        EXPECT_EQ(reader.GetValue("k").GetString(), "changed");
        EXPECT_EQ(reader.GetValue("new").GetKey(), "new");
        writer.RemoveKey("k");
        EXPECT_NE(reader.GetValue("k").GetStatus(), KvsType::kSuccess);
    }
    KeyValueStorage reopened{"Store"};
    EXPECT_EQ(reopened.GetValue("k").GetString(), "file");
    EXPECT_FALSE(reopened.HasKey("new"));
}
TEST(KvsType, ConversionsOfOtherKindsGiveEmptyResults) {
    KvsType text{"abc"};
    EXPECT_EQ(text.GetUInt64(), 0U);
    EXPECT_TRUE(text.GetBinaryArray().empty());
    EXPECT_EQ(text.GetNumberOfArrayItems(), 0U);
    EXPECT_NE(text.GetNextArrayItem().GetStatus(), KvsType::kSuccess);

    KvsType placeholder;
    EXPECT_NE(placeholder.GetStatus(), KvsType::kSuccess);
    placeholder.SetKey("Item_not_found");
    EXPECT_EQ(placeholder.GetKey(), "Item_not_found");
    EXPECT_EQ(KvsType{std::int64_t{-1}}.GetUInt64(), 0xFFFFFFFFFFFFFFFFULL);
}

TEST(KvsType, CopiesAreIndependent) {
    auto original = KvsType::Array({KvsType{1U}});
    auto copy = original;
    copy.AddArrayItem(KvsType{2U});
    EXPECT_EQ(original.GetNumberOfArrayItems(), 1U);
    EXPECT_EQ(copy.GetNumberOfArrayItems(), 2U);
    copy.GetNextArrayItem();
    EXPECT_EQ(original.GetNextArrayItem().GetUInt64(), 1U);
}

}  // namespace
