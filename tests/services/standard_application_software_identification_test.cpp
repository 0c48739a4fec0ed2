// Data identifier 0xF1AF played as the Diagnostic Manager plays it: the stored answer, and the
// table answer built from the versions a package manager in a peer of its own reports for the
// containers of three clusters, kept between Reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "package_management_support.hpp"
#include "px/com/someip/message.h"
#include "services/sibling_clusters.hpp"
#include "services/standard_application_software_identification.hpp"
#include "support/wait.hpp"

namespace {

using ara::per::KvsType;
using tavri::diag::deployment::kSiblingClusters;
using tdia::peer::PackageManager;
using namespace tdia::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;
using F1af =
    zul::services::diag::d_f1af::DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
using Impl = zul::services::diag::d_f1af::
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl;

const std::string kImpl = "DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl";
const std::string kName = "DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification";
const std::string kPlatformCluster = "Tolvane";
const std::string kPlatformContainer = "tolvane-container";
using Version = std::array<std::uint8_t, 3>;

RawReply Answer(const Bytes& bytes) {
    return RawReply{reply_code::kOk, WithLength(bytes)};
}

// The table answer: the two sibling clusters' modules, then the platform's four, each with the
// version of its container.
Bytes TableAnswer(const Version& first, const Version& second, const Version& platform) {
    const auto record = [](std::uint16_t id, const Version& version) {
        return Bytes{static_cast<std::uint8_t>(id >> 8U),
                     static_cast<std::uint8_t>(id),
                     0x00,
                     0x01,
                     version[0],
                     version[1],
                     version[2]};
    };
    Bytes answer =
        Join(record(kSiblingClusters[0].module, first), record(kSiblingClusters[1].module, second));
    for (const std::uint16_t id : {std::uint16_t{0x0032}, std::uint16_t{0x0035},
                                   std::uint16_t{0x0036}, std::uint16_t{0x001D}}) {
        answer = Join(answer, record(id, platform));
    }
    return answer;
}

// The three clusters, each listing its container with the version given, beside another
// executable.
std::vector<Cluster> Clusters(const std::string& first, const std::string& second,
                              const std::string& platform) {
    const auto cluster = [](const std::string& name, const std::string& container,
                            const std::string& version) {
        return Cluster{name,
                       "1.0.0",
                       {PackageManager::Executable("helper-" + container, "9.9.9"),
                        PackageManager::Executable(container, version)}};
    };
    return {cluster(kSiblingClusters[0].cluster, kSiblingClusters[0].container, first),
            cluster(kSiblingClusters[1].cluster, kSiblingClusters[1].container, second),
            cluster(kPlatformCluster, kPlatformContainer, platform)};
}

class StandardIdentificationTest : public ::testing::Test, public PackageManagementFixture {
  protected:
    // The stored answer is read when the service is built; once per test, since an instance given
    // up is free again only a moment later.
    void Build(std::chrono::steady_clock::duration bound = kNoBound) {
        m_service = std::make_unique<Impl>(m_reader, m_waits, bound);
        m_service->OfferService();
    }
    RawReply Read() { return ReadRaw<F1af>(); }

    std::unique_ptr<Impl> m_service;
    StopWaitsFirst m_stopWaits{m_waits};
};

// What is stored decides whether the package manager is asked at all.
struct StoredCase {
    std::string name;
    std::optional<Bytes> stored;  // nothing: the key is missing
    bool fromStore;
};

void PrintTo(const StoredCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class StoredTest : public StandardIdentificationTest,
                   public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredTest, AMultipleOfSevenBytesIsTheAnswerAndAnythingElseAsksThePackageManager) {
    const auto& param = GetParam();
    if (param.stored) {
        m_store.SetValue(Impl::kKey, KvsType::Binary(*param.stored));
    }
    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    Build();
    const bool unusable = !param.stored || param.stored->empty();
    EXPECT_EQ(LinesOf(m_log, kImpl + ": Could not get GetDidKeyValue").size(), unusable ? 1U : 0U);

    // The store is not read again: a change there is not seen.
    m_store.SetValue(Impl::kKey, KvsType::Binary(Counting(0x70, 21)));
    for (int read = 0; read < 2; ++read) {
        if (param.fromStore) {
            EXPECT_EQ(Read(), Answer(*param.stored));
        } else {
            EXPECT_EQ(Read(), Answer(TableAnswer({0x01, 0x02, 0x03}, {0x04, 0x05, 0x06},
                                                 {0x07, 0x08, 0x09})));
        }
    }
    EXPECT_EQ(m_packageManager.Calls(PmCall::kGetExecutables), param.fromStore ? 0U : 6U);
}

INSTANTIATE_TEST_SUITE_P(Stored, StoredTest,
                         ::testing::Values(StoredCase{"FourteenBytes", Counting(0x01, 14), true},
                                           StoredCase{"SevenBytes", Counting(0x01, 7), true},
                                           StoredCase{"EightBytes", Counting(0x01, 8), false},
                                           StoredCase{"SixBytes", Counting(0x01, 6), false},
                                           StoredCase{"Empty", Bytes{}, false},
                                           StoredCase{"Missing", std::nullopt, false}),
                         CaseName{});

TEST_F(StandardIdentificationTest, TheTableAnswerCarriesEachContainersVersionInBcd) {
    m_packageManager.SetClusters(Clusters("1.2.3", "12.34.56", "0.0.99"));
    m_packageManager.Offer();
    Build();
    m_log.Clear();
    EXPECT_EQ(Read(),
              Answer(TableAnswer({0x01, 0x02, 0x03}, {0x12, 0x34, 0x56}, {0x00, 0x00, 0x99})));
    EXPECT_THAT(
        m_packageManager.ClustersAsked(),
        ElementsAre(kPlatformCluster, kSiblingClusters[0].cluster, kSiblingClusters[1].cluster));
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info(kImpl + "::Read()"), Info(kImpl + "::GetSwInfoFromPkgMgmt()"),
                            Info(kImpl + "::GetPkgMgmtService()")));
}

// A version text of the platform's container: its BCD bytes, or the warnings and the version it
// had before (00 00 00 on the first Read).
struct BcdCase {
    std::string name;
    std::string version;
    std::optional<Version> bytes;  // nothing: the text is refused
    std::string warning;           // the first refusal line's arguments, joined
};

void PrintTo(const BcdCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class BcdTest : public StandardIdentificationTest, public ::testing::WithParamInterface<BcdCase> {};

std::string Joined(const LogLine& line) {
    std::string text;
    for (const auto& argument : line.arguments) {
        text += ara::log::ToText(argument);
    }
    return text;
}

TEST_P(BcdTest, VersionPartsOfOneOrTwoDigitsBecomeBcdBytes) {
    const auto& param = GetParam();
    m_packageManager.SetClusters(Clusters("1.1.1", "2.2.2", param.version));
    m_packageManager.Offer();
    Build();
    m_log.Clear();
    const Version platform = param.bytes.value_or(Version{0x00, 0x00, 0x00});
    EXPECT_EQ(Read(), Answer(TableAnswer({0x01, 0x01, 0x01}, {0x02, 0x02, 0x02}, platform)));

    std::vector<std::string> warnings;
    for (const auto& line : DefaultContextLines(m_log)) {
        if (line.level == ara::log::LogLevel::kWarn) {
            warnings.push_back(Joined(line));
        }
    }
    if (param.bytes) {
        EXPECT_THAT(warnings, IsEmpty());
    } else {
        EXPECT_THAT(warnings, ElementsAre(kName + ": " + param.warning,
                                          kName + ": Version " + param.version + " for " +
                                              kPlatformContainer + " is in invalid format"));
    }

    // The same on its own, the output untouched when the text is refused.
    Version version{0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Impl::UpdateVersion(param.version, version), param.bytes.has_value());
    EXPECT_EQ(version, param.bytes.value_or(Version{0xAA, 0xBB, 0xCC}));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BcdTest,
    ::testing::Values(
        BcdCase{"OneDigitParts", "1.2.3", Version{0x01, 0x02, 0x03}, ""},
        BcdCase{"TwoDigitParts", "12.34.56", Version{0x12, 0x34, 0x56}, ""},
        BcdCase{"LeadingZeros", "01.00.99", Version{0x01, 0x00, 0x99}, ""},
        BcdCase{"TwoParts", "1.2", std::nullopt, "Version 1.2 is not in format XX.XX.XX"},
        BcdCase{"FourParts", "1.2.3.4", std::nullopt, "Version 1.2.3.4 is not in format XX.XX.XX"},
        BcdCase{"Empty", "", std::nullopt, "Version  is not in format XX.XX.XX"},
        BcdCase{"ThreeDigitPart", "1.2.345", std::nullopt,
                "Version number '345' cannot be coded in one byte BCD number"},
        BcdCase{"Letter", "1.a.3", std::nullopt,
                "Version number 'a' cannot be coded in one byte BCD number"},
        BcdCase{"HexDigit", "1.2.f", std::nullopt,
                "Version number 'f' cannot be coded in one byte BCD number"},
        BcdCase{"EmptyPart", "1..3", std::nullopt,
                "Version number '' cannot be coded in one byte BCD number"},
        BcdCase{"Sign", "+1.2.3", std::nullopt,
                "Version number '+1' cannot be coded in one byte BCD number"}),
    CaseName{});

TEST_F(StandardIdentificationTest, VersionsAreKeptWhenAContainerIsNoLongerListedOrFormedRight) {
    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    Build();
    const RawReply first =
        Answer(TableAnswer({0x01, 0x02, 0x03}, {0x04, 0x05, 0x06}, {0x07, 0x08, 0x09}));
    EXPECT_EQ(Read(), first);

    // The platform's container disappears, the first sibling lists nothing, the second sends a
    // version of the wrong form: every module keeps what the first Read found.
    auto clusters = Clusters("1.2.3", "4.5", "7.8.9");
    clusters[0].executables.clear();
    clusters[2].executables.pop_back();
    m_packageManager.SetClusters(clusters);
    m_log.Clear();
    EXPECT_EQ(Read(), first);
    const auto notFound = [](const std::string& container, const std::string& cluster) {
        return Warn(kName + ": Not found component version for ", container, " in ", cluster,
                    " cluster");
    };
    EXPECT_THAT(LinesOf(m_log, kName + ": "),
                ElementsAre(notFound(kPlatformContainer, kPlatformCluster),
                            notFound(kSiblingClusters[0].container, kSiblingClusters[0].cluster),
                            Warn(kName + ": Version ", "4.5", " is not in format XX.XX.XX"),
                            Warn(kName + ": Version ", "4.5", " for ",
                                 kSiblingClusters[1].container, " is in invalid format")));

    // A later version replaces the kept one.
    m_packageManager.SetClusters(Clusters("1.2.4", "4.5.6", "7.8.9"));
    EXPECT_EQ(Read(),
              Answer(TableAnswer({0x01, 0x02, 0x04}, {0x04, 0x05, 0x06}, {0x07, 0x08, 0x09})));
}

TEST_F(StandardIdentificationTest, AClusterNeverListedAnswersZerosForItsModules) {
    auto clusters = Clusters("1.2.3", "4.5.6", "7.8.9");
    clusters.erase(clusters.begin() + 1);  // the second sibling is not installed
    m_packageManager.SetClusters(clusters);
    m_packageManager.Offer();
    Build();
    EXPECT_EQ(Read(),
              Answer(TableAnswer({0x01, 0x02, 0x03}, {0x00, 0x00, 0x00}, {0x07, 0x08, 0x09})));
}

TEST_F(StandardIdentificationTest, WithoutAPackageManagerTheAnswerIsEmptyAndEachReadSearches) {
    Build();
    m_log.Clear();
    EXPECT_EQ(Read(), Answer({}));
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info(kImpl + "::Read()"), Info(kImpl + "::GetSwInfoFromPkgMgmt()"),
                            Info(kImpl + "::GetPkgMgmtService()"),
                            Error({kName + ": Error connecting to Package Management"}),
                            Info(kImpl + ": swInfo is empty.")));

    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    EXPECT_EQ(Read(),
              Answer(TableAnswer({0x01, 0x02, 0x03}, {0x04, 0x05, 0x06}, {0x07, 0x08, 0x09})));
    m_packageManager.Withdraw();
    EXPECT_EQ(Read(), Answer({}));
}

// Versions read before do not stand in for an answer that fails or never comes: the Read fails.
TEST_F(StandardIdentificationTest, AFailedOrUnansweredQueryFailsTheRead) {
    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    Build(std::chrono::milliseconds{50});
    ASSERT_TRUE(WaitUntil([&] {
        return Read() ==
               Answer(TableAnswer({0x01, 0x02, 0x03}, {0x04, 0x05, 0x06}, {0x07, 0x08, 0x09}));
    }));
    m_packageManager.SetAnswers(PmAnswers::kFail);
    EXPECT_EQ(Read(), (RawReply{reply_code::kHandlerFailed, {}}));

    m_packageManager.SetAnswers(PmAnswers::kHold);
    m_log.Clear();
    EXPECT_EQ(Read(), (RawReply{reply_code::kHandlerFailed, {}}));
    EXPECT_THAT(LinesOf(m_log, kImpl + ": No answer"),
                ElementsAre(Error({kImpl + ": No answer from PackageManagement to GetExecutables "
                                           "within",
                                   "50", "ms"})));
    m_packageManager.ReleaseHeld();
}

// Each of the three calls is answered well within the bound, but not all of them together: the
// bound is the Read's.
TEST_F(StandardIdentificationTest, TheBoundHoldsForTheWholeReadNotForEachCall) {
    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    Build(std::chrono::milliseconds{600});
    m_packageManager.SetAnswerDelay(std::chrono::milliseconds{250});
    m_log.Clear();
    EXPECT_EQ(Read(), (RawReply{reply_code::kHandlerFailed, {}}));
    EXPECT_EQ(CountLines(m_log, kImpl + ": No answer from PackageManagement"), 1U);
}

TEST_F(StandardIdentificationTest, StoppingTheWaitsEndsAWaitingRead) {
    m_packageManager.SetClusters(Clusters("1.2.3", "4.5.6", "7.8.9"));
    m_packageManager.Offer();
    m_packageManager.SetAnswers(PmAnswers::kHold);
    Build();
    const auto asked = m_packageManager.Calls(PmCall::kGetExecutables);
    auto read = std::async(std::launch::async, [this] { return Read(); });
    ASSERT_TRUE(m_packageManager.WaitForCalls(PmCall::kGetExecutables, asked + 1));
    m_waits.Stop();
    EXPECT_EQ(read.get(), (RawReply{reply_code::kHandlerFailed, {}}));
}

TEST(StandardIdentificationLines, ConstructionCancelAndDestructionAreLogged) {
    PackageManagementFixture fixture;
    {
        Impl service{fixture.m_reader, fixture.m_waits};
        service.OfferService();
        EXPECT_EQ(CancelRaw<F1af>().code, reply_code::kOk);
    }
    EXPECT_THAT(DefaultContextLines(fixture.m_log),
                ElementsAre(Info(kImpl + "::GetSwInfoFromKVS()"), MissingKey(Impl::kKey),
                            Error({kImpl + ": Could not get GetDidKeyValue from KVS file"}),
                            Info(kImpl + ": CONSTRUCTOR"), Info(kImpl + "::Cancel()"),
                            Info(kImpl + ": DESTRUCTOR")));
}

}  // namespace
