// The stored software-composition list and data identifier 0x0441, which answers the numbers of
// the partition's executables: the list read on its own, then the service played against as the
// Diagnostic Manager plays it, raw bytes on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "config/software_identification_testing.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/software_composition_list.hpp"
#include "services/software_composition_list_nr.hpp"
#include "software_composition_list_fixture.hpp"

namespace {

using tdia::test::Counting;
using tdia::test::Join;
using tdia::test::ReadRaw;
using tdia::test::WithLength;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;
using Nr = zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr;
using namespace tdia::test::software_composition_list;

constexpr const char* kPrefix = "DataIdentifier_SoftwareCompositionListNr_impl: ";

tdia::test::LogLine NotFound(const std::string& name) {
    return tdia::test::Info(std::string{kPrefix} + "Could not find \"", name, "\" in persistency.");
}

// ---- The list on its own ----

TEST(SoftwareCompositionListNames, EachPartitionHasItsOwnExecutablesAndOthersHaveNone) {
    const std::regex form{"[A-Za-z]+__OKAN1_[A-Za-z]+_Exe"};
    const std::vector<std::pair<SoftwareIdentification::ePartitionName, std::size_t>> sizes = {
        {SoftwareIdentification::ADAPTIVE, 7},
        {SoftwareIdentification::HOUSEKEEPING, 3},
        {SoftwareIdentification::JAVA, 3}};
    std::set<std::string> all;
    for (const auto& [partition, size] : sizes) {
        SoftwareCompositionList list;
        EXPECT_TRUE(list.SetSWCOSearchNames(partition));
        ASSERT_EQ(list.SearchNames().size(), size) << partition;
        for (const auto& name : list.SearchNames()) {
            EXPECT_TRUE(std::regex_match(name, form)) << name;
            EXPECT_TRUE(all.insert(name).second) << name << " named twice";
        }
    }

    for (const auto partition :
         {SoftwareIdentification::UNKNOWN, SoftwareIdentification::NOT_READ}) {
        SoftwareCompositionList list;
        ASSERT_TRUE(list.SetSWCOSearchNames(SoftwareIdentification::JAVA));
        EXPECT_FALSE(list.SetSWCOSearchNames(partition));
        EXPECT_THAT(list.SearchNames(), IsEmpty());
    }
}

// How a stored number becomes its slot: it stands for the first housekeeping executable, the
// two others have fixed numbers.
struct SlotCase {
    const char* name;
    std::optional<KvsType> number;  // nothing: the entry has no number at all
    Bytes slot;
};

void PrintTo(const SlotCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NumberSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(NumberSlotTest, TheStoredNumberFillsItsSlotAndTheRecordHoldsFifteenSlots) {
    const auto names = NamesOf(SoftwareIdentification::HOUSEKEEPING);
    Items fields{Keyed("ZUSystemNameOrEngineType", KvsType{"NAME"})};
    if (GetParam().number) {
        fields.push_back(Keyed("SWCO_number", *GetParam().number));
    }
    const Items list{Entry(names[0], fields), Executable(names[1], Counting(0x21, 8)),
                     Executable(names[2], Counting(0x31, 8))};

    ara::log::LogCapture log;
    Bytes record{0xEE};
    ASSERT_TRUE(SoftwareCompositionList{}.GetSWCONumbers(list, SoftwareIdentification::HOUSEKEEPING,
                                                         record));
    EXPECT_EQ(record, Join(Join(Join(GetParam().slot, Counting(0x21, 8)), Counting(0x31, 8)),
                           Bytes(96, 0)));
    EXPECT_THAT(tdia::test::DefaultContextLines(log), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberSlotTest,
    ::testing::Values(
        SlotCase{"BinaryEightBytes", KvsType::Binary(Counting(0xA1, 8)), Counting(0xA1, 8)},
        SlotCase{"BinaryShortIsPrecededByZeros", KvsType::Binary({0x12, 0x34}),
                 Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34}},
        SlotCase{"IntegersGiveTheirLowEightBits",
                 KvsType::Array({KvsType{std::uint64_t{0x112}}, KvsType{std::uint64_t{0x34}}}),
                 Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34}},
        SlotCase{"BinaryLongerKeepsItsFirstEight", KvsType::Binary(Counting(0x50, 11)),
                 Counting(0x50, 8)},
        SlotCase{"EmptyBinaryGivesZeros", KvsType::Binary({}), Bytes(8, 0)},
        SlotCase{"StringGivesZeros", KvsType{"12345678"}, Bytes(8, 0)},
        SlotCase{"SingleIntegerGivesZeros", KvsType{std::uint64_t{0x12}}, Bytes(8, 0)},
        SlotCase{"NoNumberGivesZeros", std::nullopt, Bytes(8, 0)}),
    tdia::test::CaseName{});

TEST(SoftwareCompositionListData, AMissingExecutableGetsAPlaceholderAnInfoLineAndAZeroSlot) {
    const auto names = NamesOf(SoftwareIdentification::JAVA);
    // The second name differs only in letter case, the unlisted executable is passed over.
    std::string otherCase = names[1];
    otherCase[0] = static_cast<char>(std::tolower(otherCase[0]));
    const Items list{Executable("Unlisted__OKAN1_Other_Exe", Counting(0x90, 8)),
                     Executable(names[2], Counting(0x31, 8)),
                     Executable(otherCase, Counting(0x21, 8)),
                     Executable(names[0], Counting(0x11, 8))};

    ara::log::LogCapture log;
    SoftwareCompositionList composition;
    std::list<Items> data{Items{}};
    ASSERT_TRUE(composition.GetSWCOData(list, data, SoftwareIdentification::JAVA));
    ASSERT_EQ(data.size(), 3U);
    const Items& missing = *std::next(data.begin());
    ASSERT_EQ(missing.size(), 1U);
    EXPECT_EQ(missing.front().GetKey(), "Item_not_found");
    EXPECT_EQ(SoftwareCompositionList::ITEM_NOT_FOUND, "Item_not_found");
    EXPECT_EQ(data.front().size(), 4U);
    EXPECT_EQ(data.front()[1].GetKey(), "SWCO_number");
    EXPECT_EQ(data.front()[1].GetBinaryArray(), Counting(0x11, 8));
    EXPECT_THAT(tdia::test::DefaultContextLines(log), ElementsAre(NotFound(names[1])));

    Bytes record;
    ASSERT_TRUE(composition.GetSWCONumbers(list, SoftwareIdentification::JAVA, record));
    EXPECT_EQ(record,
              Join(Join(Join(Counting(0x11, 8), Bytes(8, 0)), Counting(0x31, 8)), Bytes(96, 0)));
}

TEST(SoftwareCompositionListData, TheFirstEntryOfANameAndItsFirstNumberCount) {
    const auto names = NamesOf(SoftwareIdentification::HOUSEKEEPING);
    const Items list{Entry(names[0], {Number(Counting(0x11, 8)), Number(Counting(0x51, 8))}),
                     Executable(names[0], Counting(0x61, 8))};
    Bytes record;
    ASSERT_TRUE(SoftwareCompositionList{}.GetSWCONumbers(list, SoftwareIdentification::HOUSEKEEPING,
                                                         record));
    EXPECT_EQ(record, Join(Counting(0x11, 8), Bytes(112, 0)));
}

TEST(SoftwareCompositionListData, NoExecutableOfThePartitionOrNoPartitionGivesNothing) {
    const auto adaptive = FullList(SoftwareIdentification::ADAPTIVE);

    ara::log::LogCapture log;
    SoftwareCompositionList composition;
    Bytes record{0x01};
    EXPECT_FALSE(
        composition.GetSWCONumbers(adaptive, SoftwareIdentification::HOUSEKEEPING, record));
    EXPECT_THAT(record, IsEmpty());
    std::vector<tdia::test::LogLine> expected;
    for (const auto& name : NamesOf(SoftwareIdentification::HOUSEKEEPING)) {
        expected.push_back(NotFound(name));
    }
    EXPECT_EQ(tdia::test::DefaultContextLines(log), expected);

    log.Clear();
    for (const auto partition :
         {SoftwareIdentification::UNKNOWN, SoftwareIdentification::NOT_READ}) {
        std::list<Items> data{Items{}};
        EXPECT_FALSE(composition.GetSWCOData(adaptive, data, partition));
        EXPECT_THAT(data, IsEmpty());
        record = {0x01};
        EXPECT_FALSE(composition.GetSWCONumbers(adaptive, partition, record));
        EXPECT_THAT(record, IsEmpty());
    }
    EXPECT_THAT(tdia::test::DefaultContextLines(log), IsEmpty());
}

TEST(SoftwareCompositionListExecutables, EveryEntryInStoredOrderAndNamesAppended) {
    std::vector<Items> items{Items{KvsType{"old"}}};
    std::vector<std::string> names{"kept"};
    EXPECT_FALSE(SoftwareCompositionList::GetExecutablesPersistency({}, items, names));
    EXPECT_THAT(items, IsEmpty());
    EXPECT_THAT(names, ElementsAre("kept"));

    const Items list{Executable("B__OKAN1_Two_Exe", Counting(0x21, 8)),
                     Entry("A__OKAN1_One_Exe", {Number({0x05})})};
    ASSERT_TRUE(SoftwareCompositionList::GetExecutablesPersistency(list, items, names));
    EXPECT_THAT(names, ElementsAre("kept", "B__OKAN1_Two_Exe", "A__OKAN1_One_Exe"));
    ASSERT_EQ(items.size(), 2U);
    ASSERT_EQ(items[0].size(), 4U);
    EXPECT_EQ(items[0][0].GetKey(), "ZUSystemNameOrEngineType");
    EXPECT_EQ(items[0][0].GetString(), "NAME");
    EXPECT_EQ(items[0][3].GetKey(), "ZUSparePartNumber");
    ASSERT_EQ(items[1].size(), 1U);
    EXPECT_EQ(items[1][0].GetBinaryArray(), Bytes{0x05});
}

// ---- Data identifier 0x0441 on the in-process runtime ----

TEST_F(SoftwareCompositionListNrTest, AdaptiveAnswersSevenNumbersThenEightZeroSlots) {
    UsePartition("AO");
    StoreList(FullList(SoftwareIdentification::ADAPTIVE));
    m_log.Clear();
    const auto reply = ReadRaw<Nr>();
    EXPECT_EQ(reply.code, reply_code::kOk);
    EXPECT_EQ(reply.payload, AdaptiveAnswer(0x01));
    EXPECT_EQ(reply.payload.size(), 7 * 12 + 4 + 64U);
    EXPECT_THAT(tdia::test::DefaultContextLines(m_log),
                ElementsAre(tdia::test::Info(std::string{kPrefix} + "Read")));
}

// Housekeeping and Java: the three numbers, then two zero slots in the first vector, the other
// vectors empty.
TEST_F(SoftwareCompositionListNrTest, HousekeepingAndJavaAnswerThreeSlotsAndTwoZeroSlots) {
    for (const auto& [partition, name] : {std::pair{SoftwareIdentification::HOUSEKEEPING, "HK"},
                                          std::pair{SoftwareIdentification::JAVA, "JO"}}) {
        UsePartition(name);
        auto list = FullList(partition);
        list.erase(list.begin() + 1);  // the second executable is not listed
        StoreList(list);
        m_log.Clear();
        const auto reply = ReadRaw<Nr>();
        EXPECT_EQ(reply.code, reply_code::kOk) << name;
        const Bytes expected =
            Join(Join(Join(Join(WithLength(Counting(0x01, 8)), WithLength(Bytes(8, 0))),
                           WithLength(Counting(0x21, 8))),
                      WithLength(Bytes(16, 0))),
                 Join(Join(WithLength({}), WithLength({})), Join(WithLength({}), WithLength({}))));
        EXPECT_EQ(reply.payload, expected) << name;
        EXPECT_THAT(tdia::test::DefaultContextLines(m_log),
                    ElementsAre(tdia::test::Info(std::string{kPrefix} + "Read"),
                                NotFound(NamesOf(partition)[1])))
            << name;
    }
}

// Every refusal is 0x31 after the lines that say why; the next Read reads the store again.
struct RefusalCase {
    const char* name;
    std::optional<const char*> partition;  // nothing: no partition in the store
    bool listStored;
    std::vector<tdia::test::LogLine> lines;
};

void PrintTo(const RefusalCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class SoftwareCompositionListNrRefusalTest : public SoftwareCompositionListNrTest,
                                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SoftwareCompositionListNrRefusalTest, IsRefusedWith0x31AfterItsLines) {
    const auto& param = GetParam();
    if (param.partition) {
        UsePartition(*param.partition);
    }
    if (param.listStored) {
        // Only executables of the adaptive partition.
        StoreList(FullList(SoftwareIdentification::ADAPTIVE));
    }
    m_log.Clear();
    const auto reply = ReadRaw<Nr>();
    EXPECT_EQ(reply.code, 2);
    EXPECT_EQ(reply.payload, Bytes{0x31});
    EXPECT_EQ(tdia::test::DefaultContextLines(m_log), param.lines);

    const auto rebuilt = Nr::Read::GetApplicationErrorExceptionPtr(reply.code, reply.payload);
    ASSERT_TRUE(rebuilt);
    try {
        std::rethrow_exception(rebuilt);
    } catch (const Nr::UDSServiceFailed& error) {
        EXPECT_EQ(error.code(), px::dm::types::UDSResponseCodeType::kRequestOutOfRange);
        EXPECT_STREQ(error.what(), "DataIdentifier_SoftwareCompositionListNr::UDSServiceFailed::2");
    }

    UsePartition("AO");
    StoreList(FullList(SoftwareIdentification::ADAPTIVE, 0x02));
    const auto answered = ReadRaw<Nr>();
    EXPECT_EQ(answered.code, reply_code::kOk);
    EXPECT_EQ(answered.payload, AdaptiveAnswer(0x02));
}

const tdia::test::LogLine kReadLine = tdia::test::Info(std::string{kPrefix} + "Read");
const tdia::test::LogLine kNoElements =
    tdia::test::Error({std::string{kPrefix} + "Could not get elements from SWCO_List in KVS file"});

std::vector<tdia::test::LogLine> NoneFoundLines(SoftwareIdentification::ePartitionName partition) {
    std::vector<tdia::test::LogLine> lines{kReadLine};
    for (const auto& name : NamesOf(partition)) {
        lines.push_back(NotFound(name));
    }
    lines.push_back(kNoElements);
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SoftwareCompositionListNrRefusalTest,
    ::testing::Values(RefusalCase{"MissingList",
                                  "AO",
                                  false,
                                  {kReadLine, tdia::test::MissingKey("SWCO_List"),
                                   tdia::test::Error({std::string{kPrefix} +
                                                      "Could not find SWCO_List in KVS file"})}},
                      RefusalCase{"UnknownPartition", "ao", true, {kReadLine, kNoElements}},
                      RefusalCase{
                          "PartitionNotReadable",
                          std::nullopt,
                          true,
                          {kReadLine, tdia::test::MissingKey("PARTITION_NAME"), kNoElements}},
                      RefusalCase{"NoExecutableOfThePartition", "JO", true,
                                  NoneFoundLines(SoftwareIdentification::JAVA)}),
    tdia::test::CaseName{});

TEST_F(SoftwareCompositionListNrTest, TheListIsReadAgainOnEveryRead) {
    UsePartition("AO");
    StoreList(FullList(SoftwareIdentification::ADAPTIVE, 0x01));
    EXPECT_EQ(ReadRaw<Nr>().payload, AdaptiveAnswer(0x01));
    StoreList(FullList(SoftwareIdentification::ADAPTIVE, 0x03));
    EXPECT_EQ(ReadRaw<Nr>().payload, AdaptiveAnswer(0x03));
    m_store.SetValue("SWCO_List", KvsType{"not a list"});
    EXPECT_EQ(ReadRaw<Nr>().payload, Bytes{0x31});
}

TEST(SoftwareCompositionListNrLines, ConstructionCancelAndDestructionAreLogged) {
    tdia::test::StoreDirectory directory;
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl reader;
    {
        zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr_impl service{reader};
        service.OfferService();
        EXPECT_EQ(tdia::test::CancelRaw<Nr>().code, reply_code::kOk);
    }
    EXPECT_THAT(tdia::test::DefaultContextLines(log),
                ElementsAre(tdia::test::Info(std::string{kPrefix} + "CONSTRUCTOR"),
                            tdia::test::Info(std::string{kPrefix} + "Cancel"),
                            tdia::test::Info(std::string{kPrefix} + "DESTRUCTOR")));
}

}  // namespace
