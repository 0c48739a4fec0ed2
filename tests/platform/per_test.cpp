/*
 * Tests the key-value storage. It covers reading each kind of value from a JSON store file,
 * objects read as arrays of keyed items, missing keys, files that cannot be used at all, values
 * that are unusable on their own, repeated keys, error lines that must not quote secret values,
 * database names, and storages of one database sharing changes. Each test writes its store into
 * the fixture's temporary directory, opens it by database name, and inspects the values and the
 * error lines logged meanwhile. KvsType is also tested alone for conversions and copies.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ara/per/key_value_storage.h"
#include "per_fixture.hpp"

namespace {

using ara::per::KeyValueStorage;
using ara::per::KvsType;
using tdia::test::KeyValueStorageTest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "count" is the largest unsigned 64-bit value and must come back exact. A "$binary" object holds
// hexadecimal bytes, spaces allowed, and reads as a byte array, not as a list of array items.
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

    // Not const, because GetNextArrayItem advances a cursor kept inside the value.
    auto numbers = store.GetValue("numbers");
    ASSERT_TRUE(numbers.IsArray());
    ASSERT_EQ(numbers.GetNumberOfArrayItems(), 3U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 1U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 256U);
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 511U);
    // Past the third item the getter returns an item whose status is not success.
    // ResetArrayItemGetter moves the cursor back to the first item.
    EXPECT_NE(numbers.GetNextArrayItem().GetStatus(), KvsType::kSuccess);
    numbers.ResetArrayItemGetter();
    EXPECT_EQ(numbers.GetNextArrayItem().GetUInt64(), 1U);
    EXPECT_TRUE(ErrorLog().empty()) << ErrorLog();
}

// An object becomes an array of items whose keys are the member names. They stay in the order
// written in the file, "Zeta_Exe" before "Alpha_Exe", and are not sorted.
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
    // A nested object becomes a nested array in the same way, with a cursor of its own.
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

// What stands where the store file should be.
enum class StoreFile {
    kNone,
    kContent,
    kDirectory,
    kFifo,
    kFailingRead,  // a regular file whose reading fails: the test process's own memory at 0
};

struct BrokenStore {
    const char* name;
    StoreFile file;
    const char* content;
    const char* reason;
    friend std::ostream& operator<<(std::ostream& out, const BrokenStore& c) {
        return out << c.name;
    }
};

class BrokenStoreTest : public KeyValueStorageTest,
                        public ::testing::WithParamInterface<BrokenStore> {
  protected:
    // Builds whatever the parameter asks for at path. kNone leaves nothing there, and kContent
    // writes through WriteStore under the same "Store.json" name that path names.
    void MakeStoreFile(const std::string& path) {
        switch (GetParam().file) {
            case StoreFile::kNone:
                break;
            case StoreFile::kContent:
                WriteStore("Store", GetParam().content);
                break;
            case StoreFile::kDirectory:
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                break;
            case StoreFile::kFifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case StoreFile::kFailingRead:
                ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0);
                break;
        }
    }
};

// Each broken file gives exactly one error line, naming the path and the reason, and the store
// then answers as if it were empty. OpenWithABound makes the FIFO case, whose opening waits for a
// writer, fail rather than hang.
TEST_P(BrokenStoreTest, IsReportedOnceAndEveryKeyReadsAsMissing) {
    const auto path = m_dir.Path() + "/Store.json";
    MakeStoreFile(path);
    const auto store = OpenWithABound("Store");
    EXPECT_NE(store->GetValue("PARTITION_NAME").GetStatus(), KvsType::kSuccess);
    EXPECT_TRUE(store->GetAllKeys().empty());
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), 1U) << ErrorLog();
    // For "Missing", for example, the line must contain the directory followed by "/Store.json
    // cannot be opened: No such file or directory".
    EXPECT_THAT(errors[0], HasSubstr(path + " " + GetParam().reason));
    EXPECT_THAT(errors[0], HasSubstr("every key reads as missing"));
}

// The name function turns each case's name into its test name suffix. "Empty" and "TrailingText"
// show that an empty file, and text after the object, are rejected as invalid JSON just like a
// truncated file.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenStoreTest,
    ::testing::Values(
        BrokenStore{"Missing", StoreFile::kNone, nullptr,
                    "cannot be opened: No such file or directory"},
        BrokenStore{"Truncated", StoreFile::kContent, R"({"PARTITION_NAME": "AO")",
                    "is not valid JSON"},
        BrokenStore{"Empty", StoreFile::kContent, "", "is not valid JSON"},
        BrokenStore{"NotAnObject", StoreFile::kContent, R"(["PARTITION_NAME", "AO"])",
                    "must hold one JSON object"},
        BrokenStore{"TrailingText", StoreFile::kContent, R"({"PARTITION_NAME": "AO"} x)",
                    "is not valid JSON"},
        BrokenStore{"Directory", StoreFile::kDirectory, nullptr, "is not a regular file"},
        BrokenStore{"FifoWithoutAWriter", StoreFile::kFifo, nullptr, "is not a regular file"},
        BrokenStore{"ReadingFails", StoreFile::kFailingRead, nullptr,
                    "cannot be read: Input/output error"}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// Each unusable value logs an error naming its key, and only that key reads as missing; the keys
// around it keep their values. "nothing" is a null, "badhex" and "oddhex" hold bad hexadecimal,
// "notext" gives "$binary" an array, and "nestedfault" is lost as a whole for the null inside it.
// "deep" nests more arrays than "deepest", whose 32 levels must still be read in full.
TEST_F(KeyValueStorageTest, AnUnusableValueSkipsOnlyItsKey) {
    const std::string deepest = std::string(32, '[') + "7" + std::string(32, ']');
    WriteStore("Store", R"({
        "good": "kept",
        "nothing": null,
        "badhex": {"$binary": "0g"},
        "oddhex": {"$binary": "123"},
        "notext": {"$binary": [1, 2]},
        "deep": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],
        "nestedfault": {"a": [1, {"b": null}, [2, [3]]], "c": {"d": 4}},
        "deepest": )" + deepest +
                            R"(,
        "after": "kept too"
    })");
    KeyValueStorage store{"Store"};
    EXPECT_EQ(store.GetValue("good").GetString(), "kept");
    EXPECT_EQ(store.GetValue("after").GetString(), "kept too");
    auto value = store.GetValue("deepest");
    // Walks down 32 single-item arrays to the 7 at the bottom.
    for (int level = 0; level < 32; ++level) {
        ASSERT_EQ(value.GetNumberOfArrayItems(), 1U) << level;
        value = value.GetNextArrayItem();
    }
    EXPECT_EQ(value.GetUInt64(), 7U);
    for (const char* key : {"nothing", "badhex", "oddhex", "notext", "deep", "nestedfault"}) {
        EXPECT_NE(store.GetValue(key).GetStatus(), KvsType::kSuccess) << key;
        EXPECT_THAT(ErrorLog(), HasSubstr(std::string{"key "} + key + " in")) << key;
    }
    // Six error lines: one per unusable key, no more.
    EXPECT_EQ(ErrorLines().size(), 6U) << ErrorLog();
}

// A repeated key takes the later value but keeps the place of its first appearance. In "list", "b"
// stays the first item with the value 3, and "a" comes second.
TEST_F(KeyValueStorageTest, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    WriteStore("Store", R"({
        "k": "first",
        "list": {"b": 1, "a": 2, "b": 3},
        "k": "last"
    })");
    KeyValueStorage store{"Store"};
    EXPECT_EQ(store.GetValue("k").GetString(), "last");
    auto list = store.GetValue("list");
    ASSERT_EQ(list.GetNumberOfArrayItems(), 2U);
    const auto first = list.GetNextArrayItem();
    const auto second = list.GetNextArrayItem();
    EXPECT_EQ(first.GetKey(), "b");
    EXPECT_EQ(first.GetUInt64(), 3U);
    EXPECT_EQ(second.GetKey(), "a");
    EXPECT_EQ(second.GetUInt64(), 2U);
}

// A store's values may be secrets (security-access keys): the line that reports a bad value, or
// a file that cannot be parsed, names the key and the fault, never the value, and stays short
// whatever the size of the value.
struct SecretFault {
    const char* name;
    std::string key;
    std::string value;   // as it stands in the file
    std::string secret;  // text of the value that must not reach the log
    const char* fault;
    bool keySkipped;  // false: the file as a whole cannot be parsed
    friend std::ostream& operator<<(std::ostream& out, const SecretFault& c) {
        return out << c.name;
    }
};

class SecretFaultTest : public KeyValueStorageTest,
                        public ::testing::WithParamInterface<SecretFault> {};

// The file holds PARTITION_NAME and the faulty key. PARTITION_NAME still reads when only that key
// is skipped, and does not when the whole file fails to parse. Either way there is one error line,
// which names the fault, quotes no part of the value and stays under 400 characters.
TEST_P(SecretFaultTest, TheLineNamesTheFaultButNotTheValue) {
    const auto& param = GetParam();
    // The value is spliced in raw, so param.value is JSON text exactly as it stands in the file.
    WriteStore("Store", "{\"PARTITION_NAME\": \"AO\", \"" + param.key + "\": " + param.value + "}");
    KeyValueStorage store{"Store"};
    EXPECT_NE(store.GetValue(param.key).GetStatus(), KvsType::kSuccess);
    EXPECT_EQ(store.GetValue("PARTITION_NAME").GetStatus() == KvsType::kSuccess, param.keySkipped);
    const auto errors = ErrorLines();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find(param.fault), std::string::npos) << errors[0].substr(0, 300);
    // A failure shows only the start of a line that may be megabytes long.
    EXPECT_EQ(errors[0].find(param.secret), std::string::npos) << errors[0].substr(0, 300);
    // With a 12 MiB value or a 1 MiB key, this bound shows that the line quotes neither the value
    // nor the whole key.
    EXPECT_LT(errors[0].size(), 400U) << errors[0].substr(0, 300);
    if (param.keySkipped) {
        // Only "key " and the key's first 64 characters are looked for, so a mebibyte key may be
        // cut short in the line but must still start it.
        EXPECT_NE(errors[0].find("key " + param.key.substr(0, 64)), std::string::npos)
            << errors[0].substr(0, 300);
    }
}

// All 'a', which are valid hexadecimal digits, so in the long cases the only fault is the trailing
// "zz" or the control character. The part that must stay out of the log is its first 32
// characters.
const std::string kLongHex = std::string(12 * 1024 * 1024, 'a');

// "9g" is not a hexadecimal byte, and "c4 7b 2" has five digits. A control character inside a JSON
// string makes the whole file invalid, so those cases also lose PARTITION_NAME.
INSTANTIATE_TEST_SUITE_P(
    Values, SecretFaultTest,
    ::testing::Values(
        SecretFault{"NotHexadecimal", "SecurityAccess0304Key", R"({"$binary": "c4 7b 20 9g"})",
                    "c4 7b 20 9g", "binary data is not hexadecimal", true},
        SecretFault{"OddNumberOfDigits", "SecurityAccess0304Seed", R"({"$binary": "c4 7b 2"})",
                    "c4 7b 2", "odd number of hexadecimal digits", true},
        SecretFault{"TwelveMebibytesNotHexadecimal", "SecurityAccess0304Key",
                    "{\"$binary\": \"" + kLongHex + "zz\"}", kLongHex.substr(0, 32),
                    "binary data is not hexadecimal", true},
        SecretFault{"ControlCharacterInAString", "SecurityAccess0304Key", "\"c4 7b\x01\"", "c4 7b",
                    "is not valid JSON", false},
        SecretFault{"TwelveMebibytesWithAControlCharacter", "SecurityAccess0304Key",
                    "\"" + kLongHex + "\x01\"", kLongHex.substr(0, 32), "is not valid JSON", false},
        SecretFault{"AKeyOfAMebibyte", std::string(1024 * 1024, 'K'), R"({"$binary": "zz"})", "zz",
                    "binary data is not hexadecimal", true}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// A name containing a slash is rejected even though inner/Store.json exists, so nothing is read
// and the reason is logged.
TEST_F(KeyValueStorageTest, ADatabaseNameIsNeverAPath) {
    m_dir.Write("inner/Store.json", R"({"k": "v"})");
    KeyValueStorage store{"inner/Store"};
    EXPECT_NE(store.GetValue("k").GetStatus(), KvsType::kSuccess);
    EXPECT_THAT(ErrorLog(), HasSubstr("not a valid database name"));
}

// Two storages of one database see each other's SetValue and RemoveKey at once. Nothing here
// writes the file, so once both are closed a new storage reads the file as it was: "k" is "file"
// again and "new" is absent.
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
// Reading a value as another kind gives 0, an empty byte array, zero items and an item whose
// status is not success.
TEST(KvsType, ConversionsOfOtherKindsGiveEmptyResults) {
    KvsType text{"abc"};
    EXPECT_EQ(text.GetUInt64(), 0U);
    EXPECT_TRUE(text.GetBinaryArray().empty());
    EXPECT_EQ(text.GetNumberOfArrayItems(), 0U);
    EXPECT_NE(text.GetNextArrayItem().GetStatus(), KvsType::kSuccess);

    // A default-constructed KvsType has a status other than success, yet SetKey still sets its
    // key.
    KvsType placeholder;
    EXPECT_NE(placeholder.GetStatus(), KvsType::kSuccess);
    placeholder.SetKey("Item_not_found");
    EXPECT_EQ(placeholder.GetKey(), "Item_not_found");
    // A signed -1 read as unsigned gives the same bits, all 64 of them set.
    EXPECT_EQ(KvsType{std::int64_t{-1}}.GetUInt64(), 0xFFFFFFFFFFFFFFFFULL);
}

// A copy holds its own items and its own cursor. Adding to the copy and advancing it leaves the
// original with one item and its cursor still on the first.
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
