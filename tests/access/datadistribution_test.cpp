// The data-distribution client against a real data-distribution service in a peer process: the
// DID mapping from the store, which hashes make it read which DIDs, what its listeners get, how
// it takes every answer of the service, and a service that goes, comes back or never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "access/datadistribution_testing.hpp"
#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "support/data_distribution_setup.hpp"
#include "support/gate.hpp"
#include "support/log_lines.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::peer::DataDistribution;
using tdia::test::Bytes;
using tdia::test::ListenerCall;
using tdia::test::LogLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reader = tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;
using Client = tdia::test::Datadistribution_proxy_impl;

const std::string kPrefix = "DataDistribution_Proxy: ";
// The last line of every hash notification: an empty message.
const LogLine kHandlerDone = tdia::test::InfoLine({});

LogLine RefreshFailed(const std::string& did) {
    return tdia::test::FailedRead(did);
}

// The mapping of most tests: 0x04FE and 0x0100 in namespace 1, 0x0200 in namespace 2.
const std::vector<std::uint64_t> kMapping{1, 0x04FE, 1, 0x0100, 2, 0x0200};

// Holds the client's first refresh of a DID from now on between its read and its store, until
// released; the refreshes after it pass.
class HeldFirstRefresh {
  public:
    HeldFirstRefresh() {
        tavri::diag::ecudiag_datadistribution::testing::SetPauseAfterRead([this](std::uint64_t) {
            if (m_pauses.fetch_add(1) == 0) {
                m_held.set_value();
                m_release.Wait();
            }
        });
    }
    ~HeldFirstRefresh() {
        m_release.Open();
        tavri::diag::ecudiag_datadistribution::testing::SetPauseAfterRead({});
    }
    HeldFirstRefresh(const HeldFirstRefresh&) = delete;
    HeldFirstRefresh& operator=(const HeldFirstRefresh&) = delete;

    void WaitUntilHeld() { m_held.get_future().wait(); }
    void Release() { m_release.Open(); }

  private:
    tdia::test::Gate m_release;
    std::atomic<int> m_pauses{0};
    std::promise<void> m_held;
};

// Counts the client's refreshes of every item for a new instance of the service as they end.
class RefreshesOfEveryItem {
  public:
    RefreshesOfEveryItem() {
        tavri::diag::ecudiag_datadistribution::testing::SetAfterRefreshAll([this] {
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                ++m_ended;
            }
            m_changed.notify_all();
        });
    }
    ~RefreshesOfEveryItem() {
        tavri::diag::ecudiag_datadistribution::testing::SetAfterRefreshAll({});
    }
    RefreshesOfEveryItem(const RefreshesOfEveryItem&) = delete;
    RefreshesOfEveryItem& operator=(const RefreshesOfEveryItem&) = delete;

    // Waits until this many have ended.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, 10s, [&] { return m_ended >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_ended{0};
};

// Records the client's reads from the service that ended unanswered: the DID, and whether the
// client's destruction ended the wait (true) or the read's bound passed (false).
class UnansweredReads {
  public:
    using Read = std::pair<std::uint64_t, bool>;

    UnansweredReads() {
        // The hook owns what it writes to, so that a call that runs late finds it.
        tavri::diag::ecudiag_datadistribution::testing::SetReadUnanswered(
            [state = m_state](std::uint64_t did, bool stopped) {
                std::lock_guard<std::mutex> lock{state->mutex};
                state->reads.emplace_back(did, stopped);
            });
    }
    ~UnansweredReads() { tavri::diag::ecudiag_datadistribution::testing::SetReadUnanswered({}); }
    UnansweredReads(const UnansweredReads&) = delete;
    UnansweredReads& operator=(const UnansweredReads&) = delete;

    std::vector<Read> Reads() const {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        return m_state->reads;
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Read> reads;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class DataDistributionTest : public ::testing::Test {
  protected:
    explicit DataDistributionTest(std::vector<std::uint64_t> mapping = kMapping)
        : m_store{mapping} {}

    // Builds the client and waits until it has handled the service's first hash field and has
    // read, for the service, every item it knew. That read takes its items only after
    // subscribing: a DID registered before could be read by it as well as by its own first read,
    // and the counts of the tests would depend on timing.
    void Connect() {
        m_client = std::make_unique<Client>(m_reader);
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kHandlerDone));
        ASSERT_TRUE(m_refreshes.WaitFor(1));
    }

    // Sets the hash field and waits until the client has handled it.
    void Publish(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& hashes) {
        const auto done = tdia::test::CountLine(m_log, kHandlerDone);
        m_peer->SetHashes(hashes);
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kHandlerDone, done + 1));
    }

    // The DIDs the service was asked for, from the call with this index on.
    std::vector<std::uint64_t> DidsAsked(std::size_t from = 0) const {
        std::vector<std::uint64_t> dids;
        const auto requests = m_peer->Requests();
        for (std::size_t index = from; index < requests.size(); ++index) {
            dids.insert(dids.end(), requests[index].ids.begin(), requests[index].ids.end());
        }
        return dids;
    }

    // Registers a listener of the DID and waits for its first call.
    void Listen(std::uint64_t did, int number = 1) {
        const auto calls = m_calls.Calls().size();
        ASSERT_TRUE(m_client->addListenerForDIDUpdate(did, m_calls.Listener(number)));
        ASSERT_EQ(m_calls.WaitFor(calls + 1).size(), calls + 1);
    }

    // Registers 0x04FE (listener 1), whose first read the test holds between its read and its
    // store, and 0x0100 (listener 2) behind it; meanwhile the service goes and a new instance
    // comes. The new instance has new bytes for the held DID, so that its read from it reaches
    // the listener. The held read is left to the test to release.
    void RegisterWhileTheServiceReturns(HeldFirstRefresh& held) {
        ASSERT_TRUE(m_client->addListenerForDIDUpdate(0x04FE, m_calls.Listener(1)));
        held.WaitUntilHeld();
        ASSERT_TRUE(m_client->addListenerForDIDUpdate(0x0100, m_calls.Listener(2)));
        m_peer->Withdraw();
        ASSERT_TRUE(tdia::test::WaitForLine(
            m_log,
            tdia::test::VerboseLine({kPrefix + "DiagDataDistribution - no instance available !"})));
        m_peer->SetValue(0x04FE, {0x0B});
        m_peer->Offer();
        ASSERT_TRUE(tdia::test::WaitForLine(
            m_log, tdia::test::VerboseLine({kPrefix + "Subscribing to [dataValuesHash] events."}),
            2));
    }

    // Waits for the report of an exception that ended the client's handler or task of that
    // name ("listendataValuesHash").
    bool WaitForException(const std::string& where) {
        const std::string prefix = "Exception in Datadistribution_proxy_impl " + where + ": ";
        return m_log.WaitFor(
            [&](const ara::log::CapturedMessage& message) {
                return message.Text().find(prefix) != std::string::npos;
            },
            10s);
    }

    Bytes Buffered(std::uint64_t did) {
        Bytes bytes;
        EXPECT_TRUE(m_client->readData(did, bytes));
        return bytes;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MappingStore m_store;
    Reader m_reader;
    tdia::test::DataDistributionPeer m_peer;
    tdia::test::ListenerCalls m_calls;
    RefreshesOfEveryItem m_refreshes;
    std::unique_ptr<Client> m_client;
};

// The store's mapping, the namespaces it gives, and whether 0x04FE can be listened to.
struct MappingCase {
    const char* name;
    std::optional<std::vector<std::uint64_t>> mapping;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> namespaces;
    std::vector<LogLine> lines;
};

void PrintTo(const MappingCase& c, std::ostream* out) {
    *out << c.name;
}

class MappingFixture : public ::testing::Test {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

class MappingTest : public MappingFixture, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MappingTest, PairsOfNamespaceAndDidGiveEachDidItsNamespace) {
    const auto& param = GetParam();
    tdia::test::MappingStore store{param.mapping};
    Reader reader;
    Client client{reader};
    for (const auto& [did, ns] : param.namespaces) {
        EXPECT_EQ(client.getNamespaceForDID(did), ns) << did;
    }
    tdia::test::ListenerCalls calls;
    EXPECT_EQ(client.addListenerForDIDUpdate(0x04FE, calls.Listener(1)),
              client.getNamespaceForDID(0x04FE) != 0);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, kPrefix + "loadVRLKeysMapping"),
                ::testing::ElementsAreArray(param.lines));
}

INSTANTIATE_TEST_SUITE_P(
    Store, MappingTest,
    ::testing::Values(
        MappingCase{"Pairs", kMapping, {{0x04FE, 1}, {0x0100, 1}, {0x0200, 2}, {0x0300, 0}}, {}},
        MappingCase{"ADidNamedAgainTakesItsLaterNamespace",
                    std::vector<std::uint64_t>{1, 0x04FE, 2, 0x04FE},
                    {{0x04FE, 2}},
                    {}},
        MappingCase{"ANamespaceAbove32BitsKeepsItsLowBits",
                    std::vector<std::uint64_t>{0x500000003, 0x04FE},
                    {{0x04FE, 3}},
                    {}},
        MappingCase{
            "AMissingKeyLeavesEveryDidUnmapped",
            std::nullopt,
            {{0x04FE, 0}},
            {tdia::test::ErrorLine({kPrefix + "loadVRLKeysMapping: VRL_DID_CATEGORY_MAPPING "
                                              "was not read from persistence"})}}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(MappingFixture, AnOddNumberOfValuesStopsTheConstruction) {
    tdia::test::MappingStore store{std::vector<std::uint64_t>{1, 0x04FE, 2}};
    Reader reader;
    std::string text;
    try {
        Client client{reader};
    } catch (const std::runtime_error& error) {
        text = error.what();
    }
    EXPECT_EQ(text, "DataDistribution_Proxy: Loading VRL keys mapping failed");
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::ErrorLine({kPrefix + "loadVRLKeysMapping: "
                                                                            "Persistence "
                                                                            "inconsistency!"})),
              1U);
}

TEST_F(DataDistributionTest, AListenerGetsTheFirstValueAndThenOnlyChangesOfItsNamespace) {
    m_peer->SetValue(0x04FE, {0x00, 0x10, 0x00});
    m_peer->SetValue(0x0200, {0x02});
    Connect();
    Listen(0x04FE);
    Listen(0x0200, 2);
    EXPECT_THAT(m_calls.Calls(), ElementsAre(ListenerCall{1, 0x04FE, {0x00, 0x10, 0x00}, {}},
                                             ListenerCall{2, 0x0200, {0x02}, {}}));
    const auto asked = m_peer->Calls();

    // A first hash 0 is the hash already seen; namespace 2's new hash reads 0x0200 alone,
    // which did not change.
    Publish({{1, 0}, {2, 5}});
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x0200));
    EXPECT_EQ(tdia::test::CountLine(
                  m_log, tdia::test::InfoLine({kPrefix + "updateHashes: field: "
                                                         "the same hash=",
                                               std::uint64_t{0}, " nm:", std::uint32_t{1}})),
              1U);

    // Only changed bytes reach the listeners.
    m_peer->SetValue(0x04FE, {0x00, 0x00, 0x00, 0x01});
    Publish({{1, 7}, {2, 5}});
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x0200, 0x04FE));
    EXPECT_THAT(m_calls.WaitFor(3),
                ElementsAre(::testing::_, ::testing::_, ListenerCall{1, 0x04FE, {0, 0, 0, 1}, {}}));

    // Namespace 0xFFFFFFFF stands for every DID.
    m_peer->SetValue(0x0200, {0x03});
    Publish({{0xFFFFFFFF, 1}});
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x0200, 0x04FE, 0x0200, 0x04FE));
    EXPECT_EQ(m_calls.WaitFor(4).back(), (ListenerCall{2, 0x0200, {0x03}, {}}));
    EXPECT_EQ(m_calls.Calls().size(), 4U);
}

TEST_F(DataDistributionTest, ListenersAreCalledInOrderEachWithItsOwnCopy) {
    m_peer->SetValue(0x04FE, {0x01, 0x02});
    Connect();
    Listen(0x04FE, 1);
    const auto registering = std::this_thread::get_id();
    // A listener added to a DID that has bytes is called at once, on the caller's thread; the
    // one before it is not called again.
    Listen(0x04FE, 2);
    auto calls = m_calls.Calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_NE(calls[0].thread, registering);
    EXPECT_EQ(calls[1], (ListenerCall{2, 0x04FE, {0x01, 0x02}, {}}));
    EXPECT_EQ(calls[1].thread, registering);

    // A longer value reaches both, in their order; the first one's change to its copy reaches
    // neither the second nor the buffer.
    m_peer->SetValue(0x04FE, {0x01, 0x02, 0x03});
    Publish({{1, 9}});
    calls = m_calls.WaitFor(4);
    EXPECT_THAT(std::vector<ListenerCall>(calls.begin() + 2, calls.end()),
                ElementsAre(ListenerCall{1, 0x04FE, {1, 2, 3}, {}},
                            ListenerCall{2, 0x04FE, {1, 2, 3}, {}}));
    EXPECT_EQ(Buffered(0x04FE), (Bytes{1, 2, 3}));
}

TEST_F(DataDistributionTest, ARegistrationBeforeAnyBytesAnswersTrueWithoutACall) {
    Connect();
    // The service has no value for the DID: the first read fails.
    ASSERT_TRUE(m_client->addListenerForDIDUpdate(0x04FE, m_calls.Listener(1)));
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, RefreshFailed("0x04FE")));
    EXPECT_TRUE(m_client->addListenerForDIDUpdate(0x04FE, m_calls.Listener(2)));
    Bytes bytes{0x55};
    EXPECT_FALSE(m_client->readData(0x04FE, bytes));
    EXPECT_EQ(bytes, Bytes{0x55});
    EXPECT_THAT(m_calls.Calls(), IsEmpty());
}

TEST_F(DataDistributionTest, AnUnmappedDidIsRefusedAndItsListenerNeverCalled) {
    m_peer->SetValue(0x0777, {0x07});
    Connect();
    EXPECT_FALSE(m_client->addListenerForDIDUpdate(0x0777, m_calls.Listener(1)));
    EXPECT_FALSE(m_client->addListenerForDIDUpdate(0x04FE, nullptr));
    Publish({{0xFFFFFFFF, 3}, {0, 4}});
    EXPECT_THAT(m_calls.Calls(), IsEmpty());
    // Read straight from the service, in namespace 0.
    Bytes bytes;
    EXPECT_TRUE(m_client->readData(0x0777, bytes));
    EXPECT_EQ(bytes, Bytes{0x07});
    EXPECT_EQ(m_peer->Requests().back().nameSpace, 0U);
}

// An answer that is no value: its code and bytes, and the line it gives.
struct RefusalCase {
    const char* name;
    std::uint32_t returnType;
    Bytes bytes;
    LogLine line;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusalTest : public DataDistributionTest,
                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnAnswerWithoutValueLeavesTheBufferAndCallsNoListener) {
    const auto& param = GetParam();
    m_peer->SetValue(0x04FE, {0x0A});
    Connect();
    Listen(0x04FE);
    m_peer->SetValue(0x04FE, param.bytes, param.returnType);
    Publish({{1, 2}});
    EXPECT_EQ(tdia::test::CountLine(m_log, param.line), 1U);
    EXPECT_EQ(tdia::test::CountLine(m_log, RefreshFailed("0x04FE")), 1U);
    EXPECT_EQ(Buffered(0x04FE), Bytes{0x0A});
    EXPECT_EQ(m_calls.Calls().size(), 1U);
}

LogLine ErrorResponse(const char* name) {
    return tdia::test::WarnLine({kPrefix + "readDataFromVRL: ERROR response from VRL:", name});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    ::testing::Values(
        RefusalCase{"InitNotReady", 1, {0x0B}, ErrorResponse("DIAG_RESULT_ERROR_INIT_NOT_READY")},
        RefusalCase{"WrongParameter", 2, {0x0B}, ErrorResponse("DIAG_RESULT_WRONG_PARAMETER")},
        RefusalCase{"ErrorGeneral", 3, {}, ErrorResponse("DIAG_RESULT_ERROR_GENERAL")},
        RefusalCase{"EmptyValue",
                    0,
                    {},
                    tdia::test::ErrorLine({kPrefix + "readDataFromVRL: ERROR received "
                                                     "diagnosticData is empty"})}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(DataDistributionTest, AnUnknownResultCodeEndsTheNotificationWithItsReport) {
    m_peer->SetValue(0x04FE, {0x0A});
    m_peer->SetValue(0x0200, {0x0C});
    Connect();
    Listen(0x04FE);
    Listen(0x0200, 2);
    const auto asked = m_peer->Calls();
    m_peer->SetValue(0x04FE, {0x0B}, 7);
    m_peer->SetValue(0x0200, {0x0D});
    m_peer->SetHashes({{1, 2}, {2, 2}});
    ASSERT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& message) {
            return message.level == ara::log::LogLevel::kError &&
                   message.Text().find(
                       "Exception in Datadistribution_proxy_impl "
                       "listendataValuesHash: ") != std::string::npos &&
                   message.Text().find("map::at") != std::string::npos;
        },
        10s));
    // The warning went out with its text alone; namespace 2 was not reached.
    EXPECT_TRUE(tdia::test::WaitForLine(
        m_log, tdia::test::WarnLine({kPrefix + "readDataFromVRL: ERROR response from VRL:"})));
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x04FE));
    EXPECT_EQ(Buffered(0x0200), Bytes{0x0C});
}

TEST_F(DataDistributionTest, AFailedReadIsReadAgainWhenTheSameHashComesAgain) {
    m_peer->SetValue(0x04FE, {0x0A});
    Connect();
    Listen(0x04FE);
    m_peer->SetValue(0x04FE, {0x0B}, 1);
    Publish({{1, 2}});
    ASSERT_EQ(tdia::test::CountLine(m_log, RefreshFailed("0x04FE")), 1U);

    m_peer->SetValue(0x04FE, {0x0B});
    Publish({{1, 2}});
    EXPECT_EQ(m_calls.WaitFor(2).back(), (ListenerCall{1, 0x04FE, {0x0B}, {}}));
    const LogLine newHash = tdia::test::InfoLine(
        {kPrefix + "updateHashes: field: new hash=", std::uint64_t{2}, " nm:", std::uint32_t{1}});
    EXPECT_EQ(tdia::test::CountLine(m_log, newHash), 2U);

    // Once read, the hash is the one seen.
    Publish({{1, 2}});
    EXPECT_EQ(tdia::test::CountLine(m_log, newHash), 2U);
}

TEST_F(DataDistributionTest, ALostServiceKeepsTheBuffersAndItsReturnReadsEveryItemAgain) {
    m_peer->SetValue(0x04FE, {0x0A});
    Connect();
    Listen(0x04FE);
    m_peer->Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(
        m_log,
        tdia::test::VerboseLine({kPrefix + "DiagDataDistribution - no instance available !"})));
    // Read from the buffer; a DID that is not buffered finds no service.
    EXPECT_EQ(Buffered(0x04FE), Bytes{0x0A});
    Bytes bytes;
    EXPECT_FALSE(m_client->readData(0x0200, bytes));
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::WarnLine({kPrefix + "readDataFromVRL: "
                                                                           "Datadistribution_proxy "
                                                                           "not available!"})),
              1U);

    // Back again with a new value and the same hashes: a new subscription, and the refresh of
    // every item brings the new bytes.
    m_peer->SetValue(0x04FE, {0x0B});
    m_peer->Offer();
    EXPECT_EQ(m_calls.WaitFor(2).back(), (ListenerCall{1, 0x04FE, {0x0B}, {}}));
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::VerboseLine({kPrefix + "Subscribing to "
                                                                              "[dataValuesHash] "
                                                                              "events."})),
              2U);
}

// The service may go while a read waits for its answer, or between the look at the proxy and the
// call: the read fails as it does without a proxy, with the same warning, and throws nothing.
TEST_F(DataDistributionTest, AReadWhoseServiceGoesMeanwhileFailsAsWithoutAProxy) {
    Connect();
    m_peer->SetReply(DataDistribution::Reply::kNever);
    const auto calls = m_peer->Calls();
    auto read = std::async(std::launch::async, [this] {
        Bytes bytes{0x55};
        const bool read = m_client->readData(0x0200, bytes);
        return std::make_pair(read, bytes);
    });
    ASSERT_TRUE(m_peer->WaitForCalls(calls + 1));
    m_peer->Withdraw();
    const auto [answered, bytes] = read.get();
    EXPECT_FALSE(answered);
    EXPECT_EQ(bytes, Bytes{0x55});
    EXPECT_EQ(tdia::test::CountLine(m_log, tdia::test::WarnLine({kPrefix + "readDataFromVRL: "
                                                                           "Datadistribution_proxy "
                                                                           "not available!"})),
              1U);
}

// The hashes seen belong to the instance that gave them: a returning service's hash is new, also
// when it is the same number, and its namespace is read again. The new instance is subscribed
// before its first read, so that no change between the two goes unheard.
TEST_F(DataDistributionTest, AReturningServiceIsSubscribedBeforeItIsReadAndItsHashesAreNew) {
    m_peer->SetValue(0x04FE, {0x0A});
    m_peer->SetHashes({{1, 5}});
    Connect();
    Listen(0x04FE);
    const LogLine newHash = tdia::test::InfoLine(
        {kPrefix + "updateHashes: field: new hash=", std::uint64_t{5}, " nm:", std::uint32_t{1}});
    ASSERT_EQ(tdia::test::CountLine(m_log, newHash), 1U);

    m_peer->Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(
        m_log,
        tdia::test::VerboseLine({kPrefix + "DiagDataDistribution - no instance available !"})));
    m_log.Clear();
    const auto asked = m_peer->Calls();
    m_peer->Offer();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kHandlerDone));
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, newHash));
    // The read of every item and the one of the namespace whose hash came.
    ASSERT_TRUE(m_peer->WaitForCalls(asked + 2));
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x04FE, 0x04FE));

    const auto lines = tdia::test::TypedLinesOf(m_log, kPrefix);
    const auto subscribed =
        std::find(lines.begin(), lines.end(),
                  tdia::test::VerboseLine({kPrefix + "Subscribing to [dataValuesHash] events."}));
    const auto firstRead = std::find(
        lines.begin(), lines.end(),
        tdia::test::InfoLine({kPrefix + "refreshDIDInBuffer: refreshing DID:", "0x04FE"}));
    ASSERT_NE(subscribed, lines.end());
    ASSERT_NE(firstRead, lines.end());
    EXPECT_LT(subscribed - lines.begin(), firstRead - lines.begin());
}

// A DID registered while a service comes is read by its own first read and by the new instance's
// read of every item: both reads are made, and the second, finding the bytes the first one
// stored, tells no listener. Here the first read of 0x0100 waits behind the one of 0x04FE, held
// between its read and its store until a new instance is there: it then goes to the new
// instance, and so does the read of every item, which holds both DIDs. The held DID was read from
// the instance that went; its new bytes come with the read of every item.
TEST_F(DataDistributionTest, ADidRegisteredWhileTheServiceComesIsReadTwiceAndToldOnce) {
    m_peer->SetValue(0x04FE, {0x0A});
    m_peer->SetValue(0x0100, {0x01});
    Connect();
    HeldFirstRefresh held;

    const auto asked = m_peer->Calls();
    ASSERT_NO_FATAL_FAILURE(RegisterWhileTheServiceReturns(held));
    held.Release();
    ASSERT_TRUE(m_refreshes.WaitFor(2));

    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x04FE, 0x0100, 0x0100, 0x04FE));
    EXPECT_THAT(m_calls.Calls(), ElementsAre(ListenerCall{1, 0x04FE, {0x0A}, {}},
                                             ListenerCall{2, 0x0100, {0x01}, {}},
                                             ListenerCall{1, 0x04FE, {0x0B}, {}}));
    EXPECT_EQ(Buffered(0x04FE), Bytes{0x0B});
    EXPECT_EQ(Buffered(0x0100), Bytes{0x01});
}

// As above, with the first read of 0x0100 from the new instance failing: the read of every item
// reads it again, fills its buffer and tells its listener. 0x0200, read before, is read again
// with it and tells nobody.
TEST_F(DataDistributionTest,
       AFirstReadThatFailsWhileTheServiceComesIsMadeGoodByTheReadOfEveryItem) {
    m_peer->SetValue(0x04FE, {0x0A});
    m_peer->SetValue(0x0100, {0x01});
    m_peer->SetValue(0x0200, {0x02});
    Connect();
    Listen(0x0200, 3);
    HeldFirstRefresh held;

    const auto asked = m_peer->Calls();
    ASSERT_NO_FATAL_FAILURE(RegisterWhileTheServiceReturns(held));
    // The next call is the first read of 0x0100, from the new instance.
    m_peer->SetReply(DataDistribution::Reply::kFail, 1);
    held.Release();
    ASSERT_TRUE(m_refreshes.WaitFor(2));

    EXPECT_TRUE(WaitForException("asyncRefreshAndNotifyDIDBuffer"));
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x04FE, 0x0100, 0x0100, 0x0200, 0x04FE));
    EXPECT_THAT(
        m_calls.Calls(),
        ElementsAre(ListenerCall{3, 0x0200, {0x02}, {}}, ListenerCall{1, 0x04FE, {0x0A}, {}},
                    ListenerCall{2, 0x0100, {0x01}, {}}, ListenerCall{1, 0x04FE, {0x0B}, {}}));
    EXPECT_EQ(Buffered(0x0100), Bytes{0x01});
}

// A service may announce any number of namespaces: only those of the mapping (and the one that
// stands for all) are followed, so that no hash of another one is kept, nor logged.
TEST_F(DataDistributionTest, HashesOfNamespacesOutsideTheMappingAreNotFollowed) {
    m_peer->SetValue(0x0200, {0x02});
    Connect();
    Listen(0x0200);
    m_log.Clear();
    const auto asked = m_peer->Calls();
    Publish({{77, 9}, {0x12345678, 10}, {2, 11}});
    EXPECT_THAT(DidsAsked(asked), ElementsAre(0x0200));
    for (const auto& line : tdia::test::TypedLinesOf(m_log, kPrefix + "updateHashes")) {
        EXPECT_EQ(line, tdia::test::InfoLine({kPrefix + "updateHashes: field: new hash=",
                                              std::uint64_t{11}, " nm:", std::uint32_t{2}}));
    }
    EXPECT_EQ(tdia::test::CountLines(m_log, kPrefix + "updateHashes"), 1U);
}

TEST_F(DataDistributionTest, ASilentServiceFailsTheReadAfterItsBoundAndHoldsUpNoDestruction) {
    m_peer->SetValue(0x04FE, {0x0A});
    m_peer->SetReply(DataDistribution::Reply::kNever);
    Connect();
    UnansweredReads unanswered;
    ASSERT_TRUE(m_client->addListenerForDIDUpdate(0x04FE, m_calls.Listener(1)));
    EXPECT_TRUE(tdia::test::WaitForLine(m_log, RefreshFailed("0x04FE")));
    EXPECT_THAT(m_calls.Calls(), IsEmpty());
    EXPECT_THAT(unanswered.Reads(), ElementsAre(UnansweredReads::Read{0x04FE, false}))
        << "the first read did not end at its bound";

    // A read of the hash handler that waits for the silent service ends when the client goes:
    // the destruction ends its wait rather than sitting out the read's bound of 2 s. The
    // destruction returns only once the handler has, so the read has ended by then.
    const auto calls = m_peer->Calls();
    m_peer->SetHashes({{1, 5}});
    ASSERT_TRUE(m_peer->WaitForCalls(calls + 1));
    m_client.reset();
    EXPECT_THAT(unanswered.Reads(), ElementsAre(UnansweredReads::Read{0x04FE, false},
                                                UnansweredReads::Read{0x04FE, true}))
        << "the destruction did not end the read's wait";
}

// A refresh that read older bytes must not overwrite newer ones: the first read is answered
// late, with the bytes of its time, after the value has changed and its new hash has come; it is
// then held between its read and its store, where a refresh of the new hash that could read and
// store meanwhile would be overwritten by it.
TEST_F(DataDistributionTest, OverlappingRefreshesEndWithTheNewestBytes) {
    m_peer->SetValue(0x04FE, {0x01});
    Connect();
    HeldFirstRefresh held;

    m_peer->SetReply(DataDistribution::Reply::kHold, 1);
    ASSERT_TRUE(m_client->addListenerForDIDUpdate(0x04FE, m_calls.Listener(1)));
    ASSERT_TRUE(m_peer->WaitForCalls(1));
    m_peer->SetValue(0x04FE, {0x02});
    m_peer->SetHashes({{1, 3}});
    ASSERT_TRUE(tdia::test::WaitForLine(
        m_log, tdia::test::InfoLine({kPrefix + "updateHashes: field: new hash=", std::uint64_t{3},
                                     " nm:", std::uint32_t{1}})));
    m_peer->ReleaseHeld();
    held.WaitUntilHeld();
    // The refresh of the new hash waits for the held one. Given the time to read and store, it
    // must not have stored (and told the listener) inside the first one.
    const bool storedInside = m_calls.WaitFor(1, 500ms).size() == 1;
    held.Release();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kHandlerDone, 2));
    EXPECT_FALSE(storedInside) << "a second refresh stored while the first was between its read "
                                  "and its store";
    EXPECT_EQ(Buffered(0x04FE), Bytes{0x02});
    const auto calls = m_calls.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (ListenerCall{1, 0x04FE, {0x02}, {}}));
}

TEST_F(DataDistributionTest, AFailingServiceCallIsReportedAndTheNextRefreshReadsAgain) {
    m_peer->SetValue(0x04FE, {0x01});
    Connect();
    Listen(0x04FE);
    m_peer->SetReply(DataDistribution::Reply::kFail);
    m_peer->SetValue(0x04FE, {0x02});
    m_peer->SetHashes({{1, 3}});
    EXPECT_TRUE(WaitForException("listendataValuesHash"));
    m_peer->SetReply(DataDistribution::Reply::kAnswer);
    Publish({{1, 3}});
    EXPECT_EQ(m_calls.WaitFor(2).back(), (ListenerCall{1, 0x04FE, {0x02}, {}}));
}

}  // namespace
