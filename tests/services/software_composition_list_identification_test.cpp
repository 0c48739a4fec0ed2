// Data identifier 0x01AF against a package manager in a peer of its own, played as the Diagnostic
// Manager plays it: the join of the stored compositions with the executables listed, the record's
// fields, versions and partition limits, and a package manager that lists nothing, goes away,
// fails or does not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "package_management_support.hpp"
#include "px/com/someip/message.h"
#include "services/software_composition_list_identification.hpp"

namespace {

using ara::per::KvsType;
using tdia::peer::PackageManager;
using namespace tdia::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;
using Id = zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification;
using Impl = zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification_impl;

const std::string kPrefix = "DataIdentifier_SoftwareCompositionListIdentification_impl: ";
const std::string kMark = "\xEF\xBB\xBF";
const LogLine kReadLine = Info(kPrefix + "Read");
const LogLine kProxyLine =
    Info("PackageManagement_Proxy: Subscribing to PackageManagement instance!");

RawReply Refused() {
    return RawReply{2, {0x31}};
}
RawReply HandlerFailed() {
    return RawReply{reply_code::kHandlerFailed, {}};
}
RawReply Answer(std::uint8_t version, std::uint16_t count, const Bytes& entries) {
    return RawReply{reply_code::kOk, IdentificationReply(version, count, entries)};
}
LogLine NoVersionInfo(const std::string& name) {
    return Warn(kPrefix + "No version info for", name);
}

class IdentificationTest : public ::testing::Test, public PackageManagementFixture {
  protected:
    IdentificationTest() {
        UsePartition("AO");
        m_store.SetValue("SWCO_Version", KvsType::Binary({0x07}));
    }
    // Built once per test: an instance given up is free again only a moment later.
    void SetUp() override {
        m_service = std::make_unique<Impl>(m_reader, m_waits, Bound());
        m_service->OfferService();
    }
    virtual std::chrono::steady_clock::duration Bound() const { return kNoBound; }

    // One stored composition for each executable, and one cluster listing them all.
    void OneClusterOf(const std::vector<std::pair<std::string, std::string>>& executables) {
        std::vector<KvsType> list;
        Cluster cluster{"Apps", "1.0.0", {}};
        std::uint8_t first = 0x10;
        for (const auto& [name, version] : executables) {
            list.push_back(FullEntry(name, first));
            first = static_cast<std::uint8_t>(first + 0x10);
            cluster.executables.push_back(PackageManager::Executable(name, version));
        }
        StoreList(list);
        m_packageManager.SetClusters({cluster});
    }

    RawReply Read() { return ReadRaw<Id>(); }
    std::vector<LogLine> Lines() const { return DefaultContextLines(m_log); }

    std::unique_ptr<Impl> m_service;
    StopWaitsFirst m_stopWaits{m_waits};
};

TEST_F(IdentificationTest, JoinsTheStoredCompositionsWithTheListedExecutablesInStoredOrder) {
    StoreList({FullEntry("A__OKAN1_One_Exe", 0x10), FullEntry("B__OKAN1_Two_Exe", 0x20),
               FullEntry("C__OKAN1_Three_Exe", 0x30), FullEntry("D__OKAN1_Four_Exe", 0x40)});
    // Names and versions may carry a byte-order mark and, after it, a closing zero byte; a name
    // in other letter case does not match, and of two equal names the first counts.
    const std::string platform = kMark + "Platform";
    const std::string three = kMark + "C__OKAN1_Three_Exe" + std::string(1, '\0');
    const std::string four = kMark + "D__OKAN1_Four_Exe";
    m_packageManager.SetClusters({{platform,
                                   "2.0.0",
                                   {PackageManager::Executable("Other_Exe", "9.9.9"),
                                    PackageManager::Executable(three, "3.0.1")}},
                                  {"Apps",
                                   "1.0.0",
                                   {PackageManager::Executable("a__OKAN1_One_Exe", "7.7.7"),
                                    PackageManager::Executable("A__OKAN1_One_Exe", "1.2.3"),
                                    PackageManager::Executable("A__OKAN1_One_Exe", "8.8.8"),
                                    PackageManager::Executable(four, kMark + "10.20.300")}}});
    m_packageManager.Offer();
    m_log.Clear();

    EXPECT_EQ(Read(), Answer(0x07, 3,
                             Join(Join(FullEntryBytes(0x10, "000100020003"),
                                       FullEntryBytes(0x30, "000300000001")),
                                  FullEntryBytes(0x40, "001000200300"))));
    EXPECT_THAT(m_packageManager.ClustersAsked(), ElementsAre(platform, "Apps"));
    // The log takes a text up to a zero byte.
    const auto name = [](const std::string& executable, const std::string& version) {
        return Info(kPrefix + "- Name:", executable, "Version:", version);
    };
    EXPECT_THAT(Lines(),
                ElementsAre(kReadLine, kProxyLine,
                            Info(kPrefix + "Executable versions for cluster:", platform),
                            name("Other_Exe", "9.9.9"), name(kMark + "C__OKAN1_Three_Exe", "3.0.1"),
                            Info(kPrefix + "Executable versions for cluster:", "Apps"),
                            name("a__OKAN1_One_Exe", "7.7.7"), name("A__OKAN1_One_Exe", "1.2.3"),
                            name("A__OKAN1_One_Exe", "8.8.8"), name(four, kMark + "10.20.300"),
                            NoVersionInfo("B__OKAN1_Two_Exe")));

    // The proxy is kept: the next Read makes no new one.
    m_log.Clear();
    EXPECT_EQ(Read().code, reply_code::kOk);
    EXPECT_EQ(CountLines(m_log, ara::log::ToText(kProxyLine.arguments.front())), 0U);
}

// How one stored composition's fields fill its entry: number, system name, vendor and spare-part
// number (34 bytes), the version following.
struct FieldsCase {
    std::string name;
    std::vector<KvsType> fields;
    Bytes bytes;
};

void PrintTo(const FieldsCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class FieldsTest : public IdentificationTest, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(FieldsTest, FillAndCutTheirPlacesInTheEntry) {
    StoreList({StoredEntry("E__OKAN1_Exe", GetParam().fields)});
    m_packageManager.SetClusters(
        {{"Apps", "1", {PackageManager::Executable("E__OKAN1_Exe", "1.2.3")}}});
    m_packageManager.Offer();
    ASSERT_EQ(GetParam().bytes.size(), 34U);
    EXPECT_EQ(Read(), Answer(0x07, 1, Join(GetParam().bytes, Text("000100020003", 12))));
}

KvsType Number(const Bytes& bytes) {
    return Keyed("SWCO_number", KvsType::Binary(bytes));
}
KvsType SystemName(const std::string& name) {
    return Keyed("ZUSystemNameOrEngineType", KvsType{name});
}
KvsType Vendor(KvsType value) {
    return Keyed("VendorID", std::move(value));
}
KvsType SparePart(const std::string& number) {
    return Keyed("ZUSparePartNumber", KvsType{number});
}
KvsType Integers(std::initializer_list<std::uint64_t> values) {
    std::vector<KvsType> items;
    for (const auto value : values) {
        items.emplace_back(value);
    }
    return KvsType::Array(items);
}

// Number 8 bytes, then 13 of system name, 2 of vendor, 11 of spare-part number.
Bytes Fields(const Bytes& number, const std::string& name, const Bytes& vendor,
             const std::string& sparePart) {
    return Join(Join(Join(number, Text(name, 13)), vendor), Text(sparePart, 11));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FieldsTest,
    ::testing::Values(
        FieldsCase{"AllFieldsFilledBehind",
                   {Number(Counting(0x01, 8)), SystemName("ABC"), Vendor(KvsType::Binary({0x05})),
                    SparePart("8712345-01")},
                   Fields(Counting(0x01, 8), "ABC", {0x00, 0x05}, "8712345-01")},
        FieldsCase{"LongTextsAndNumbersAreCut",
                   {Number(Counting(0x01, 11)), SystemName("ABCDEFGHIJKLMNOP"),
                    Vendor(KvsType::Binary({0x01, 0x02, 0x03})), SparePart("123456789012345")},
                   Fields(Counting(0x01, 8), "ABCDEFGHIJKLM", {0x01, 0x02}, "12345678901")},
        FieldsCase{"ShortNumberIsPrecededByZeros",
                   {Number({0x12, 0x34})},
                   Fields({0, 0, 0, 0, 0, 0, 0x12, 0x34}, "", {0x00, 0x00}, "")},
        FieldsCase{
            "IntegersGiveTheirLowBits",
            {Keyed("SWCO_number", Integers({0x112, 0x34})), Vendor(Integers({0x1234, 0x56}))},
            Fields({0, 0, 0, 0, 0, 0, 0x12, 0x34}, "", {0x34, 0x56}, "")},
        FieldsCase{"MissingFieldsGiveZerosAndSpaces",
                   {Keyed("Unrelated", KvsType{"x"})},
                   Fields(Bytes(8, 0), "", {0x00, 0x00}, "")},
        FieldsCase{"OfSeveralItemsWithOneKeyTheLastCounts",
                   {SystemName("FIRST"), Number({0x01}), SystemName("LAST"), Number({0x02})},
                   Fields({0, 0, 0, 0, 0, 0, 0, 0x02}, "LAST", {0x00, 0x00}, "")},
        FieldsCase{"ValuesOfAnotherKindGiveNothing",
                   {Keyed("SWCO_number", KvsType{"12345678"}),
                    Keyed("ZUSystemNameOrEngineType", KvsType{std::uint64_t{7}})},
                   Fields(Bytes(8, 0), "", {0x00, 0x00}, "")}),
    CaseName{});

// The package manager's version text of a matched executable: its 12 characters, or no entry and
// the error line that says why.
struct VersionCase {
    std::string name;
    std::string version;
    std::optional<std::string> formatted;  // nothing: no entry
    std::vector<std::string> error;        // the error line's arguments after the first
};

void PrintTo(const VersionCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class VersionTest : public IdentificationTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, IsFormattedIntoTwelveCharactersOrLeavesTheEntryOut) {
    const auto& param = GetParam();
    OneClusterOf({{"E__OKAN1_Exe", param.version}, {"F__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    m_log.Clear();
    const Bytes second = FullEntryBytes(0x20, "000100020003");
    if (param.formatted) {
        EXPECT_EQ(Read(), Answer(0x07, 2, Join(FullEntryBytes(0x10, *param.formatted), second)));
    } else {
        EXPECT_EQ(Read(), Answer(0x07, 1, second));
    }
    std::vector<LogLine> errors;
    for (const auto& line : Lines()) {
        if (line.level == ara::log::LogLevel::kError) {
            errors.push_back(line);
        }
    }
    if (param.error.empty()) {
        EXPECT_THAT(errors, IsEmpty());
    } else {
        std::vector<std::string> arguments{kPrefix + "Could not format version information for",
                                           "E__OKAN1_Exe"};
        arguments.insert(arguments.end(), param.error.begin(), param.error.end());
        EXPECT_THAT(errors, ElementsAre(Error(arguments)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionTest,
    ::testing::Values(
        VersionCase{"ThreeParts", "1.2.3", "000100020003", {}},
        VersionCase{"FourDigitParts", "10.20.300", "001000200300", {}},
        VersionCase{"EmptyPartsAreZeros", "1..", "000100000000", {}},
        VersionCase{"AnyCharactersCount", "a.b.c", "000a000b000c", {}},
        VersionCase{"MarkAndClosingZeroAreDropped",
                    kMark + "1.2.3" + std::string(1, '\0'),
                    "000100020003",
                    {}},
        VersionCase{"MarkAloneIsDropped", kMark + "1.2.3", "000100020003", {}},
        VersionCase{"TwoParts", "1.2", std::nullopt, {", wrong format:", "1.2", "expected x.y.z"}},
        VersionCase{
            "FourParts", "1.2.3.4", std::nullopt, {", wrong format:", "1.2.3.4", "expected x.y.z"}},
        VersionCase{"Empty", "", std::nullopt, {", wrong format:", "", "expected x.y.z"}},
        VersionCase{"TooLong",
                    "12345.1.1",
                    std::nullopt,
                    {", version:", "12345.1.1", "does not fit into 12 Bytes destination field"}}),
    CaseName{});

// The byte-order-mark rule on its own: only a whole mark is removed, and after it only a closing
// zero byte; odd texts stay as they are instead of failing the Read.
TEST(StripBomBytes, RemovesAWholeMarkAndAfterItAClosingZeroByteOnly) {
    const std::string zero(1, '\0');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"\xEF", "\xEF"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"\xEF\x41", "\xEF\x41"},
        {"\xEF\xBB\x41", "\xEF\xBB\x41"},
        {kMark, ""},
        {kMark + zero, ""},
        {kMark + "AB" + zero, "AB"},
        {kMark + "1.2.3", "1.2.3"},
        {"AB" + zero, "AB" + zero},
        {"A" + kMark, "A" + kMark},
    };
    for (const auto& [text, expected] : cases) {
        std::string stripped = text;
        Impl::stripBomBytes(stripped);
        EXPECT_EQ(stripped, expected) << ::testing::PrintToString(text);
    }
}

// More compositions than the partition's record holds: the first ones in stored order are sent
// and the count names them.
struct LimitCase {
    std::string name;
    std::optional<const char*> partition;  // nothing: the partition cannot be read
    int stored;
    int sent;
};

void PrintTo(const LimitCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class LimitTest : public IdentificationTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, SendsTheEntriesThatFitAndCountsThem) {
    const auto& param = GetParam();
    if (param.partition) {
        UsePartition(*param.partition);
    } else {
        m_store.RemoveKey("PARTITION_NAME");
        tavri::tools::testing::ResetPartitionCache();
    }
    std::vector<std::pair<std::string, std::string>> executables;
    for (int index = 0; index < param.stored; ++index) {
        executables.emplace_back("X" + std::to_string(index) + "__OKAN1_Exe", "1.2.3");
    }
    OneClusterOf(executables);
    m_packageManager.Offer();
    m_log.Clear();

    Bytes entries;
    for (int index = 0; index < param.sent; ++index) {
        entries = Join(
            entries, FullEntryBytes(static_cast<std::uint8_t>(0x10 * (index + 1)), "000100020003"));
    }
    EXPECT_EQ(Read(), Answer(0x07, static_cast<std::uint16_t>(param.sent), entries));
    const auto cut = LinesOf(m_log, kPrefix + "Entries left out");
    if (param.sent < param.stored) {
        EXPECT_THAT(cut, ElementsAre(LogLine{
                             ara::log::LogLevel::kWarn,
                             {kPrefix + "Entries left out, the partition's record holds",
                              std::to_string(param.sent), "of", std::to_string(param.stored)}}));
    } else {
        EXPECT_THAT(cut, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Partitions, LimitTest,
                         ::testing::Values(LimitCase{"AdaptiveHoldsFifteen", "AO", 17, 15},
                                           LimitCase{"AdaptiveAllFit", "AO", 15, 15},
                                           LimitCase{"HousekeepingHoldsFive", "HK", 7, 5},
                                           LimitCase{"JavaHoldsFive", "JO", 6, 5},
                                           LimitCase{"UnknownHoldsNone", "XX", 2, 0},
                                           LimitCase{"UnreadableHoldsNone", std::nullopt, 2, 0}),
                         CaseName{});

TEST_F(IdentificationTest, TheListVersionIsByteZeroOfItsKeyAndAMissingOneRefusesTheRead) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    const Bytes entry = FullEntryBytes(0x10, "000100020003");

    m_store.SetValue("SWCO_Version", KvsType::Binary({0x2A, 0x01}));
    EXPECT_EQ(Read(), Answer(0x2A, 1, entry));

    // Present but empty: the byte that says "no version", and a warning naming the key.
    m_store.SetValue("SWCO_Version", KvsType::Binary({}));
    m_log.Clear();
    EXPECT_EQ(Read(), Answer(0xFF, 1, entry));
    EXPECT_EQ(CountLines(m_log, kPrefix + "SWCO_Version in KVS file holds no byte"), 1U);

    m_store.RemoveKey("SWCO_Version");
    const auto asked = m_packageManager.Calls(PmCall::kGetVersions);
    m_log.Clear();
    EXPECT_EQ(Read(), Refused());
    EXPECT_THAT(Lines(), ElementsAre(kReadLine, MissingKey("SWCO_Version"),
                                     Error({kPrefix + "Could not find SWCO_Version in KVS file"})));
    EXPECT_EQ(m_packageManager.Calls(PmCall::kGetVersions), asked);
}

TEST_F(IdentificationTest, WithoutAPackageManagerTheReadIsRefused) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_log.Clear();
    EXPECT_EQ(Read(), Refused());
    EXPECT_THAT(Lines(), ElementsAre(kReadLine, Error({kPrefix + "Could not find UCM service"})));

    // Each Read searches until one is found.
    m_packageManager.Offer();
    EXPECT_EQ(Read(), Answer(0x07, 1, FullEntryBytes(0x10, "000100020003")));
}

// What is stored or listed gives no entry at all: still a positive answer with count 0.
struct NothingCase {
    std::string name;
    std::optional<std::vector<KvsType>> list;  // nothing: no "SWCO_List"
    std::vector<Cluster> clusters;
    std::vector<LogLine> lines;  // after the Read line
};

void PrintTo(const NothingCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NothingTest : public IdentificationTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingTest, AnswersTheVersionAndNoEntry) {
    const auto& param = GetParam();
    if (param.list) {
        StoreList(*param.list);
    }
    m_packageManager.SetClusters(param.clusters);
    m_packageManager.Offer();
    m_log.Clear();
    EXPECT_EQ(Read(), Answer(0x07, 0, {}));
    auto lines = Lines();
    // The package manager's own lines, and the proxy's, are not looked at here.
    lines.erase(
        std::remove_if(
            lines.begin(), lines.end(),
            [](const LogLine& line) {
                return line == kProxyLine ||
                       ara::log::ToText(line.arguments.front()).find("Executable versions") !=
                           std::string::npos ||
                       ara::log::ToText(line.arguments.front()).find("- Name:") !=
                           std::string::npos;
            }),
        lines.end());
    auto expected = param.lines;
    expected.insert(expected.begin(), kReadLine);
    EXPECT_EQ(lines, expected);
}

const std::vector<Cluster> kOneCluster{
    {"Apps", "1.0.0", {PackageManager::Executable("E__OKAN1_Exe", "1.2.3")}}};

INSTANTIATE_TEST_SUITE_P(
    Answers, NothingTest,
    ::testing::Values(
        NothingCase{
            "NoClusterInstalled",
            std::vector<KvsType>{FullEntry("E__OKAN1_Exe", 0x10), FullEntry("F__OKAN1_Exe", 0x20)},
            {},
            {NoVersionInfo("E__OKAN1_Exe"), NoVersionInfo("F__OKAN1_Exe")}},
        NothingCase{"ClusterWithoutExecutables",
                    std::vector<KvsType>{FullEntry("E__OKAN1_Exe", 0x10)},
                    {{"Empty", "1.0.0", {}}},
                    {NoVersionInfo("E__OKAN1_Exe")}},
        NothingCase{
            "NoStoredList",
            std::nullopt,
            kOneCluster,
            {MissingKey("SWCO_List"), Error({kPrefix + "Could not find SWCO_List in KVS file"})}},
        NothingCase{"StoredListWithoutEntries",
                    std::vector<KvsType>{},
                    kOneCluster,
                    {Error({kPrefix + "Could not find executables in SWCO_List in KVS file"})}}),
    CaseName{});

// A package manager that goes away and comes back, as after a restart: the Read that finds the
// kept proxy's service gone fails, and the next one searches again instead of failing for good.
TEST_F(IdentificationTest, APackageManagerThatRestartsIsFoundAgain) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    const RawReply answer = Answer(0x07, 1, FullEntryBytes(0x10, "000100020003"));
    EXPECT_EQ(Read(), answer);

    m_packageManager.Withdraw();
    EXPECT_EQ(Read(), HandlerFailed());
    EXPECT_EQ(Read(), Refused()) << "no package manager to be found now";

    m_packageManager.Offer();
    m_log.Clear();
    EXPECT_EQ(Read(), answer);
    EXPECT_EQ(CountLines(m_log, ara::log::ToText(kProxyLine.arguments.front())), 1U);

    // A new package manager in place of the old one.
    {
        tdia::peer::PackageManager restarted{false, "2"};
        restarted.SetClusters(
            {{"Apps", "1.0.0", {PackageManager::Executable("E__OKAN1_Exe", "4.5.6")}}});
        m_packageManager.Withdraw();
        restarted.Offer();
        EXPECT_EQ(Read(), HandlerFailed());
        EXPECT_EQ(Read(), Answer(0x07, 1, FullEntryBytes(0x10, "000400050006")));
    }
}

TEST_F(IdentificationTest, AFailedCallFailsTheReadAndTheProxyIsKept) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    EXPECT_EQ(Read().code, reply_code::kOk);
    for (const auto call : {PmCall::kGetVersions, PmCall::kGetExecutables}) {
        m_packageManager.SetAnswers(call, PmAnswers::kFail);
        EXPECT_EQ(Read(), HandlerFailed());
        m_packageManager.SetAnswers(call, PmAnswers::kAnswer);
    }
    m_log.Clear();
    EXPECT_EQ(Read().code, reply_code::kOk);
    EXPECT_EQ(CountLines(m_log, ara::log::ToText(kProxyLine.arguments.front())), 0U);
}

class BoundedIdentificationTest : public IdentificationTest {
  protected:
    // The bound of the application: an answer given at once comes well within it, also on a
    // loaded machine.
    std::chrono::steady_clock::duration Bound() const override {
        return tavri::tools::PeerWaits::kDefaultBound;
    }
};

// An answer later than the bound fails the Read as a failed transport does.
TEST_F(BoundedIdentificationTest, AnAnswerLaterThanTheBoundFailsTheRead) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    for (const auto call : {PmCall::kGetVersions, PmCall::kGetExecutables}) {
        m_packageManager.SetAnswers(call, PmAnswers::kHold);
        const auto asked = m_packageManager.Calls(call);
        m_log.Clear();
        EXPECT_EQ(Read(), HandlerFailed());
        const std::string method = call == PmCall::kGetVersions ? "GetVersions" : "GetExecutables";
        EXPECT_THAT(LinesOf(m_log, kPrefix + "No answer"),
                    ElementsAre(Error(
                        {kPrefix + "No answer from PackageManagement to " + method + " within",
                         "2000", "ms"})));
        // The late answer reaches nobody; the next Read makes a proxy of its own, so that calls
        // left unanswered do not pile up on one. On a loaded machine the call may reach the
        // package manager only after the Read has given it up.
        ASSERT_TRUE(m_packageManager.WaitForCalls(call, asked + 1));
        EXPECT_EQ(m_packageManager.ReleaseHeld(), 1U);
        m_packageManager.SetAnswers(call, PmAnswers::kAnswer);
        const auto proxies = CountLines(m_log, ara::log::ToText(kProxyLine.arguments.front()));
        EXPECT_EQ(Read().code, reply_code::kOk);
        EXPECT_EQ(CountLines(m_log, ara::log::ToText(kProxyLine.arguments.front())), proxies + 1);
    }
}

class SlowPackageManagerTest : public IdentificationTest {
  protected:
    std::chrono::steady_clock::duration Bound() const override {
        return std::chrono::milliseconds{600};
    }
};

// Each call is answered well within the bound, but the Read's five calls together are not: the
// bound is the Read's, so that a slow package manager holds a server thread no longer than it.
TEST_F(SlowPackageManagerTest, TheBoundHoldsForTheWholeReadNotForEachCall) {
    std::vector<KvsType> list;
    std::vector<Cluster> clusters;
    for (std::uint8_t index = 0; index < 4; ++index) {
        const std::string name = "E" + std::to_string(index) + "__OKAN1_Exe";
        list.push_back(FullEntry(name, static_cast<std::uint8_t>(0x10 + index)));
        clusters.push_back(Cluster{
            "C" + std::to_string(index), "1.0.0", {PackageManager::Executable(name, "1.2.3")}});
    }
    StoreList(list);
    m_packageManager.SetClusters(clusters);
    m_packageManager.Offer();
    m_packageManager.SetAnswerDelay(std::chrono::milliseconds{250});
    m_log.Clear();
    EXPECT_EQ(Read(), HandlerFailed());
    EXPECT_EQ(CountLines(m_log, kPrefix + "No answer from PackageManagement"), 1U);
}

TEST_F(IdentificationTest, AnAnswerThatComesLateButWithinTheBoundCounts) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    m_packageManager.SetAnswers(PmCall::kGetExecutables, PmAnswers::kHold);
    const auto asked = m_packageManager.Calls(PmCall::kGetExecutables);
    auto read = std::async(std::launch::async, [this] { return Read(); });
    ASSERT_TRUE(m_packageManager.WaitForCalls(PmCall::kGetExecutables, asked + 1));
    EXPECT_EQ(m_packageManager.ReleaseHeld(), 1U);
    EXPECT_EQ(read.get(), Answer(0x07, 1, FullEntryBytes(0x10, "000100020003")));
}

TEST_F(IdentificationTest, StoppingTheWaitsEndsAWaitingReadAtOnceAndEveryLaterOne) {
    OneClusterOf({{"E__OKAN1_Exe", "1.2.3"}});
    m_packageManager.Offer();
    m_packageManager.SetAnswers(PmAnswers::kHold);
    auto read = std::async(std::launch::async, [this] { return Read(); });
    ASSERT_TRUE(m_packageManager.WaitForCalls(PmCall::kGetVersions, 1));
    m_waits.Stop();
    // Only the stop can end this wait: it has no bound worth speaking of.
    EXPECT_EQ(read.get(), HandlerFailed());
    EXPECT_EQ(Read(), HandlerFailed());
    EXPECT_THAT(LinesOf(m_log, kPrefix + "Stopping"),
                ElementsAre(Warn(kPrefix + "Stopping: no longer waiting for PackageManagement to "
                                           "answer GetVersions"),
                            Warn(kPrefix + "Stopping: no longer waiting for PackageManagement to "
                                           "answer GetVersions")));
}

TEST(IdentificationLines, ConstructionCancelAndDestructionAreLogged) {
    PackageManagementFixture fixture;
    {
        Impl service{fixture.m_reader, fixture.m_waits};
        service.OfferService();
        EXPECT_EQ(CancelRaw<Id>().code, reply_code::kOk);
    }
    EXPECT_THAT(DefaultContextLines(fixture.m_log),
                ElementsAre(Info(kPrefix + "CONSTRUCTOR"), Info(kPrefix + "Cancel"),
                            Info(kPrefix + "DESTRUCTOR")));
}

}  // namespace
