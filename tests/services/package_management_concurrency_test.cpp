// Data identifiers 0x01AF and 0xF1AF read by many callers at once against a package manager in a
// peer of its own: overlapping first Reads, versions that change while they are read, and a stop
// that ends every Read waiting for an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "package_management_support.hpp"
#include "px/com/someip/message.h"
#include "services/sibling_clusters.hpp"
#include "services/software_composition_list_identification.hpp"
#include "services/standard_application_software_identification.hpp"
#include "support/gate.hpp"
#include "support/joined_threads.hpp"
#include "support/wait.hpp"

namespace {

using ara::per::KvsType;
using tdia::peer::PackageManager;
using namespace tdia::test;
namespace reply_code = px::com::someip::reply_code;
using Id = zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification;
using IdImpl =
    zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification_impl;
using F1af =
    zul::services::diag::d_f1af::DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
using F1afImpl = zul::services::diag::d_f1af::
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl;
using tavri::diag::deployment::kSiblingClusters;

constexpr int kCallers = 16;

class PackageManagementConcurrencyTest : public ::testing::Test, public PackageManagementFixture {
  protected:
    PackageManagementConcurrencyTest() {
        UsePartition("AO");
        m_store.SetValue("SWCO_Version", KvsType::Binary({0x07}));
        m_identification.OfferService();
        m_standard.OfferService();
    }

    IdImpl m_identification{m_reader, m_waits, kNoBound};
    F1afImpl m_standard{m_reader, m_waits, kNoBound};
    StopWaitsFirst m_stopWaits{m_waits};
};

TEST_F(PackageManagementConcurrencyTest, OverlappingReadsMakeOneProxyAndEachAnswerIsWhole) {
    std::vector<KvsType> list;
    Cluster cluster{"Apps", "1.0.0", {}};
    Bytes entries;
    for (std::uint8_t index = 0; index < 15; ++index) {
        const auto first = static_cast<std::uint8_t>(0x10 + index);
        const std::string name = "X" + std::to_string(index) + "__OKAN1_Exe";
        list.push_back(FullEntry(name, first));
        cluster.executables.push_back(
            PackageManager::Executable(name, "1.2." + std::to_string(index)));
        const std::string version =
            "00010002" + std::string(index < 10 ? "000" : "00") + std::to_string(index);
        entries = Join(entries, FullEntryBytes(first, version));
    }
    StoreList(list);
    m_packageManager.SetClusters({cluster});
    m_packageManager.Offer();
    const RawReply expected{reply_code::kOk, IdentificationReply(0x07, 15, entries)};

    const auto handle = FindOne<Id>();
    Gate go;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&] {
            go.Wait();
            for (int read = 0; read < 10; ++read) {
                const auto reply =
                    CallRaw(handle, Id::description_word, Id::Read::method_id, MetaOnlyRequest());
                if (!(reply == expected)) {
                    ++wrong;
                }
            }
        });
    }
    go.Open();
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(
        CountLines(m_log, "PackageManagement_Proxy: Subscribing to PackageManagement instance!"),
        1U);
}

// The package manager switches between two sets of versions while many Reads run: each module
// carries one of the versions its container had, the platform's four modules the same one.
TEST_F(PackageManagementConcurrencyTest, VersionsThatChangeWhileReadEachStayWhole) {
    const auto clusters = [](const std::string& first, const std::string& second,
                             const std::string& platform) {
        return std::vector<Cluster>{
            {kSiblingClusters[0].cluster,
             "1",
             {PackageManager::Executable(kSiblingClusters[0].container, first)}},
            {kSiblingClusters[1].cluster,
             "1",
             {PackageManager::Executable(kSiblingClusters[1].container, second)}},
            {"Tolvane", "1", {PackageManager::Executable("tolvane-container", platform)}}};
    };
    const auto setA = clusters("1.1.1", "2.2.2", "3.3.3");
    const auto setB = clusters("4.4.4", "5.5.5", "6.6.6");
    m_packageManager.SetClusters(setA);
    m_packageManager.Offer();
    ASSERT_EQ(ReadRaw<F1af>().payload.size(), 4U + 42U);

    bool useA = false;
    const int turnedDown = RepliesTurnedDownWhileChanging<F1af>(
        kCallers, 20,
        [&] {
            m_packageManager.SetClusters(useA ? setA : setB);
            useA = !useA;
        },
        [](const RawReply& reply) {
            if (reply.code != reply_code::kOk || reply.payload.size() != 4 + 42) {
                return false;
            }
            const auto version = [&reply](int row) {
                const auto at = reply.payload.begin() + 4 + 7 * row + 4;
                return Bytes(at, at + 3);
            };
            const auto oneOf = [](const Bytes& bytes, std::uint8_t a, std::uint8_t b) {
                return bytes == Bytes(3, a) || bytes == Bytes(3, b);
            };
            bool whole = oneOf(version(0), 0x01, 0x04) && oneOf(version(1), 0x02, 0x05) &&
                         oneOf(version(2), 0x03, 0x06);
            for (int row = 3; row < 6; ++row) {
                whole = whole && version(row) == version(2);
            }
            return whole;
        });
    EXPECT_EQ(turnedDown, 0);
}

// Reads of one data identifier that come while one of them asks the package manager.
struct SharedQuestionCase {
    const char* name;
    bool identification;  // 0x01AF, else 0xF1AF
    // The call that the package manager holds, so that the first Read waits.
    PmCall held;
    // The line each Read writes as it starts.
    const char* readLine;
    // How many calls of that kind one Read makes.
    std::size_t callsPerRead;
};

void PrintTo(const SharedQuestionCase& c, std::ostream* out) {
    *out << c.name;
}

class SharedQuestionTest : public PackageManagementConcurrencyTest,
                           public ::testing::WithParamInterface<SharedQuestionCase> {
  protected:
    // A Read that is not answered within the bound is an empty reply (code 0xFF).
    static RawReply ReadWithin(const px::com::Handle_type& handle, bool identification) {
        try {
            return identification ? CallRaw(handle, Id::description_word, Id::Read::method_id,
                                            MetaOnlyRequest(), std::chrono::seconds{20})
                                  : CallRaw(handle, F1af::description_word, F1af::Read::method_id,
                                            MetaOnlyRequest(), std::chrono::seconds{20});
        } catch (const std::runtime_error&) {
            return RawReply{};
        }
    }
};

// One Read asks; the others get its answer and hold no server thread meanwhile: more of them than
// the server has threads leave it free to answer the other data identifier, which asks nothing
// of the package manager that is held (0xF1AF) or nothing at all (0x01AF refused for want of its
// list version).
TEST_P(SharedQuestionTest, OneReadAsksAndTheOthersAnswerWithItsResultWithoutAThread) {
    const auto& param = GetParam();
    StoreList({FullEntry("E__OKAN1_Exe", 0x10)});
    m_packageManager.SetClusters(
        {{"Apps", "1", {PackageManager::Executable("E__OKAN1_Exe", "1.2.3")}},
         {kSiblingClusters[0].cluster,
          "1",
          {PackageManager::Executable(kSiblingClusters[0].container, "1.2.3")}}});
    m_packageManager.Offer();
    m_packageManager.SetAnswers(param.held, PmAnswers::kHold);

    const auto handle = param.identification ? FindOne<Id>() : FindOne<F1af>();
    std::vector<RawReply> replies(kCallers);
    // Answered and joined also when an assertion below fails.
    JoinedThreads callers{[this, held = param.held] {
        m_packageManager.SetAnswers(held, PmAnswers::kAnswer);
        m_packageManager.ReleaseHeld();
    }};
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.Start([&, caller] {
            replies[static_cast<std::size_t>(caller)] = ReadWithin(handle, param.identification);
        });
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return CountLines(m_log, param.readLine) >= static_cast<std::size_t>(kCallers); }));
    ASSERT_TRUE(m_packageManager.WaitForCalls(param.held, 1));
    if (param.identification) {
        EXPECT_EQ(ReadWithin(FindOne<F1af>(), false).code, reply_code::kOk);
    } else {
        m_store.RemoveKey("SWCO_Version");
        const auto refused = ReadWithin(FindOne<Id>(), true);
        EXPECT_NE(refused.code, RawReply{}.code) << "no answer while the Reads waited";
        EXPECT_NE(refused.code, reply_code::kOk);
    }

    m_packageManager.SetAnswers(param.held, PmAnswers::kAnswer);
    EXPECT_EQ(m_packageManager.ReleaseHeld(), 1U);
    callers.JoinAll();
    EXPECT_EQ(replies[0].code, reply_code::kOk);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply, replies[0]);
    }
    // The calls of the one Read that asked, and none of the data identifier asked meanwhile.
    EXPECT_EQ(m_packageManager.Calls(param.held), param.callsPerRead);
}

INSTANTIATE_TEST_SUITE_P(
    DataIdentifiers, SharedQuestionTest,
    ::testing::Values(
        SharedQuestionCase{"SoftwareCompositionListIdentification", true, PmCall::kGetVersions,
                           "DataIdentifier_SoftwareCompositionListIdentification_impl: Read", 1},
        SharedQuestionCase{
            "StandardApplicationSoftwareIdentification", false, PmCall::kGetExecutables,
            "DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl::Read()", 3}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// More Reads waiting for a package manager that does not answer than the server has threads:
// the stop ends the Read that asks, those that wait for its result and those still queued alike.
TEST_F(PackageManagementConcurrencyTest, StoppingEndsEveryReadWaitingOrQueued) {
    StoreList({FullEntry("E__OKAN1_Exe", 0x10)});
    m_packageManager.SetClusters(
        {{"Apps", "1", {PackageManager::Executable("E__OKAN1_Exe", "1.2.3")}}});
    m_packageManager.Offer();
    m_packageManager.SetAnswers(PmAnswers::kHold);

    std::vector<std::thread> callers;
    std::vector<RawReply> replies(kCallers);
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            replies[static_cast<std::size_t>(caller)] =
                caller % 2 == 0 ? ReadRaw<Id>() : ReadRaw<F1af>();
        });
    }
    // A Read is waiting for the package manager by now; the others wait for its result or in
    // the server's queue.
    ASSERT_TRUE(WaitUntil([this] {
        return m_packageManager.Calls(PmCall::kGetVersions) +
                   m_packageManager.Calls(PmCall::kGetExecutables) >=
               1;
    }));
    m_waits.Stop();
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& reply : replies) {
        EXPECT_EQ(reply, (RawReply{reply_code::kHandlerFailed, {}}));
    }
}

}  // namespace
