// The runtime's guarantees, through a small interface of the generated shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "com_fixture.hpp"
#include "support/found_lists.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::FoundLists;

using namespace std::chrono_literals;
using comtest::Calculator;
using comtest::proxy::CalculatorProxy;
using px::com::Event_cache_update_policy;
using px::com::ServiceHandleContainer;
using qm::com::runtime::Instance_id;
using tdia::test::Calculator_impl;
using tdia::test::ComTest;
using ::testing::ElementsAre;

TEST_F(ComTest, AFindHandlerGetsTheFullListAfterEveryChange) {
    FoundLists lists;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) { lists.Add(handles); }, Instance_id{"*"});
    // Waiting for the empty list first makes sure the search is running before A is offered, so
    // A's arrival shows up as a change of its own rather than inside the first list.
    ASSERT_TRUE(lists.WaitLatest({}));

    auto a = std::make_unique<Calculator_impl>("A");
    a->OfferService();
    ASSERT_TRUE(lists.WaitLatest({"A"}));
    Calculator_impl b{"B"};
    b.OfferService();
    ASSERT_TRUE(lists.WaitLatest({"A", "B"}));
    // Withdrawing A while B stays offered checks that the next list drops just that instance and
    // keeps the other.
    a->StopOfferService();
    ASSERT_TRUE(lists.WaitLatest({"B"}));
    b.StopOfferService();
    ASSERT_TRUE(lists.WaitLatest({}));
    // Stopping the search before reading All() keeps the handler from adding lists while they are
    // compared.
    CalculatorProxy::StopFindService(handle);

    // Exactly five lists are expected, each the complete current set rather than a difference, so
    // an extra, repeated or partial call fails here.
    EXPECT_THAT(lists.All(),
                ElementsAre(std::vector<std::string>{}, std::vector<std::string>{"A"},
                            std::vector<std::string>{"A", "B"}, std::vector<std::string>{"B"},
                            std::vector<std::string>{}));
}

// Instance_id{"B"} narrows the search, so no list may name A, not even those delivered before B
// appeared.
TEST_F(ComTest, ASearchForOneInstanceSeesOnlyThatOne) {
    FoundLists lists;
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) { lists.Add(handles); }, Instance_id{"B"});
    Calculator_impl a{"A"};
    a.OfferService();
    Calculator_impl b{"B"};
    b.OfferService();
    // A was offered before this wait ends, so a search that let A through would already have
    // reported it.
    ASSERT_TRUE(lists.WaitLatest({"B"}));
    CalculatorProxy::StopFindService(handle);
    for (const auto& list : lists.All()) {
        EXPECT_THAT(list, ::testing::Not(::testing::Contains("A")));
    }
}

TEST_F(ComTest, ASearchWhoseHandleIsDroppedGoesOnUntilTheRuntimeEnds) {
    // The handler outlives the test body with the search.
    auto lists = std::make_shared<FoundLists>();
    // The returned handle is discarded, so nothing can stop this search; capturing the shared_ptr
    // by value keeps the FoundLists alive for the handler after the test body returns.
    CalculatorProxy::StartFindService(
        [lists](ServiceHandleContainer handles) { lists->Add(handles); }, Instance_id{"*"});
    ASSERT_TRUE(lists->WaitLatest({}));

    Calculator_impl a{"A"};
    a.OfferService();
    EXPECT_TRUE(lists->WaitLatest({"A"}));
    a.StopOfferService();
    EXPECT_TRUE(lists->WaitLatest({}));
}

TEST_F(ComTest, StopFindServiceEndsTheSearchAndLetsGoOfItsHandler) {
    auto lists = std::make_shared<FoundLists>();
    // The weak_ptr only observes the FoundLists, so it expires once every copy of the captured
    // shared_ptr is gone.
    const std::weak_ptr<FoundLists> held = lists;
    auto handle = std::make_unique<px::com::Find_service_handle>(CalculatorProxy::StartFindService(
        [lists](ServiceHandleContainer handles) { lists->Add(handles); }, Instance_id{"*"}));
    ASSERT_TRUE(lists->WaitLatest({}));
    // After this reset the lambda's capture is the only owner left, so `held` expires exactly when
    // the runtime releases the handler.
    lists.reset();

    CalculatorProxy::StopFindService(*handle);
    // The handle is destroyed as well, so only the runtime can still be keeping the lambda alive.
    handle.reset();
    // A list still queued for the stopped search may hold it a moment longer, never more.
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return held.expired(); }))
        << "the runtime kept the handler of a stopped search";
}

TEST_F(ComTest, AnExceptionLeavingAFindHandlerIsCaughtAndTheSearchGoesOn) {
    FoundLists lists;
    // The handler records each list and then throws, so its very first call, with the empty list,
    // already throws.
    auto handle = CalculatorProxy::StartFindService(
        [&](ServiceHandleContainer handles) {
            lists.Add(handles);
            throw std::runtime_error("handler trouble");
        },
        Instance_id{"*"});
    Calculator_impl a{"A"};
    a.OfferService();
    // Receiving the list with A after that first throw shows the search went on.
    EXPECT_TRUE(lists.WaitLatest({"A"}));
    CalculatorProxy::StopFindService(handle);
    // m_log comes from the fixture; this waits up to one second for an error-level message
    // carrying the thrown text.
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.Text().find("handler trouble") != std::string::npos &&
                   m.level == ara::log::LogLevel::kError;
        },
        1s));
}

// Each case pairs a service-side Add behaviour with a client-side check of the returned future,
// and its name prints as the parameter.
struct ReplyCase {
    const char* name;
    // The Value case leaves this empty, and its check still expects Add(40, 2) to yield 42.
    std::function<qm::com::Future<Calculator::Add::Output>(std::uint32_t, std::uint32_t)> behaviour;
    std::function<void(qm::com::Future<Calculator::Add::Output>&)> check;
    friend std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }
};

class ReplyTest : public ComTest, public ::testing::WithParamInterface<ReplyCase> {};

// After every case the Level getter must still answer 0, so no kind of reply, not even a handler
// that throws, takes the service down.
TEST_P(ReplyTest, TheClientGetsWhatTheHandlerAnswered) {
    Calculator_impl service{"1", GetParam().behaviour};
    service.OfferService();
    auto proxy = ConnectTo("1");
    ASSERT_TRUE(proxy);
    auto future = proxy->Add(40, 2);
    // The bounded wait turns a lost reply into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(5s), qm::com::FutureStatus::kReady);
    GetParam().check(future);
    // Whatever the handler did, the service is still there.
    EXPECT_EQ(proxy->Level.Get().get(), 0U);
}

// Answers every Add with the application error Refused carrying code 0x31, which the client is
// expected to receive as the same type with the same code.
qm::com::Future<Calculator::Add::Output> Refuse(std::uint32_t, std::uint32_t) {
    qm::com::Promise<Calculator::Add::Output> promise;
    promise.set_exception(Calculator::Refused{0x31});
    return promise.get_future();
}

// An application error on the promise reaches the client as itself, while a handler that throws or
// a non-application exception on the promise is expected to arrive as Transport_exception.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Values(
        ReplyCase{"Value", {}, [](auto& f) { EXPECT_EQ(f.get().dataElement1, 42U); }},
        ReplyCase{"ApplicationError", Refuse,
                  [](auto& f) {
                      try {
                          f.get();
                          ADD_FAILURE() << "no error";
                      } catch (const Calculator::Refused& refused) {
                          EXPECT_EQ(refused.code(), 0x31);
                      }
                  }},
        ReplyCase{"HandlerThrows",
                  [](std::uint32_t, std::uint32_t) -> qm::com::Future<Calculator::Add::Output> {
                      throw std::runtime_error("broken");
                  },
                  [](auto& f) { EXPECT_THROW(f.get(), px::com::Transport_exception); }},
        ReplyCase{"ExceptionOnThePromise",
                  [](std::uint32_t, std::uint32_t) {
                      qm::com::Promise<Calculator::Add::Output> promise;
                      promise.set_exception(std::logic_error("not an application error"));
                      return promise.get_future();
                  },
                  [](auto& f) { EXPECT_THROW(f.get(), px::com::Transport_exception); }}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// The proxy was connected while the service was offered and is kept; once the offer stops, both a
// method call and a field getter must throw at once rather than return a failed future, and
// re-offering makes the same proxy work again (1 + 2 = 3).
TEST_F(ComTest, ACallWhileNotOfferedThrowsAtOnce) {
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    ASSERT_TRUE(proxy);
    service.StopOfferService();
    EXPECT_THROW(proxy->Add(1, 2), px::com::Service_not_available_exception);
    EXPECT_THROW(proxy->Level.Get(), px::com::Service_not_available_exception);
    service.OfferService();
    EXPECT_EQ(proxy->Add(1, 2).get().dataElement1, 3U);
}
// The wildcard "*" and the empty string are refused, and a second skeleton for "1" is refused
// while `first` still exists.
TEST_F(ComTest, SkeletonsNeedAConcreteUnusedInstance) {
    EXPECT_THROW(Calculator_impl{"*"}, px::com::Invalid_argument_exception);
    EXPECT_THROW(Calculator_impl{""}, px::com::Invalid_argument_exception);
    Calculator_impl first{"1"};
    EXPECT_THROW(Calculator_impl{"1"}, px::com::Invalid_argument_exception);
}

TEST_F(ComTest, AFieldDeliversItsCurrentValueOnceAfterSubscribingThenEveryUpdate) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint32_t> seen;
    Calculator_impl service{"1"};
    // 7 is set before offering, so it is the current value the subscription delivers first.
    service.Level.Update(7);
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] {
        // With a kLastN cache of one, each receive must find exactly one new sample.
        ASSERT_TRUE(proxy->Level.Update());
        const auto samples = proxy->Level.GetCachedSamples();
        ASSERT_EQ(samples.size(), 1U);
        {
            std::lock_guard<std::mutex> lock{mutex};
            seen.push_back(*samples.front());
        }
        cv.notify_all();
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    // Each update waits until the previous value has been seen, so the one-sample cache is never
    // overwritten before the handler reads it: 8 is sent only after 7 arrives, 9 after 8. The
    // wait's result is ignored here; a missed value fails the final wait.
    for (std::uint32_t value : {8U, 9U}) {
        std::unique_lock<std::mutex> lock{mutex};
        cv.wait_for(lock, 5s, [&] { return !seen.empty() && seen.back() == value - 1; });
        lock.unlock();
        service.Level.Update(value);
    }
    std::unique_lock<std::mutex> lock{mutex};
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 3; }));
    EXPECT_THAT(seen, ElementsAre(7U, 8U, 9U));
}

TEST_F(ComTest, CachePoliciesKeepOrReplaceAndCleanUp) {
    std::atomic<int> received{0};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    proxy->Level.SetReceiveHandler([&] { ++received; });
    proxy->Names.SetReceiveHandler([&] { ++received; });
    // Level keeps the last two samples under kLastN, Names the newest two under kNewestN, which
    // differ only on Cleanup below.
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 2);
    proxy->Names.Subscribe(Event_cache_update_policy::kNewestN, 2);
    service.Level.Update(1);
    service.Level.Update(2);
    service.Level.Update(3);
    service.Names.Update({"a"});
    // Polls up to 500 times 2 ms, about one second.
    const auto waitFor = [&](int count) {
        for (int pass = 0; pass < 500 && received.load() < count; ++pass) {
            std::this_thread::sleep_for(2ms);
        }
        return received.load() >= count;
    };
    // Initial values 0 and {} plus four updates.
    ASSERT_TRUE(waitFor(6));

    ASSERT_TRUE(proxy->Level.Update());
    auto levels = proxy->Level.GetCachedSamples();
    ASSERT_EQ(levels.size(), 2U);
    // Of the samples 1, 2 and 3 a cache of two keeps 3 and 2, newest first; 1 is dropped.
    EXPECT_EQ(*levels[0], 3U) << "newest first";
    EXPECT_EQ(*levels[1], 2U);
    // A second Update with no sample arrived in between returns false.
    EXPECT_FALSE(proxy->Level.Update()) << "nothing new";
    proxy->Level.Cleanup();
    EXPECT_EQ(proxy->Level.GetCachedSamples().size(), 2U) << "kLastN keeps its cache";

    ASSERT_TRUE(proxy->Names.Update());
    auto names = proxy->Names.GetCachedSamples();
    // Names got its initial empty list and {"a"}, so both fit in the cache, newest first.
    ASSERT_EQ(names.size(), 2U);
    EXPECT_THAT(*names[0], ElementsAre("a"));
    proxy->Names.Cleanup();
    EXPECT_TRUE(proxy->Names.GetCachedSamples().empty()) << "kNewestN empties on cleanup";
}
TEST_F(ComTest, AnExceptionLeavingAReceiveHandlerIsCaughtAndDeliveryGoesOn) {
    std::atomic<int> calls{0};
    Calculator_impl service{"1"};
    service.OfferService();
    auto proxy = ConnectTo("1");
    // The handler throws on every call.
    proxy->Level.SetReceiveHandler([&] {
        ++calls;
        throw std::runtime_error("receive trouble");
    });
    proxy->Level.Subscribe(Event_cache_update_policy::kLastN, 1);
    service.Level.Update(1);
    // Two calls are expected, for the initial value 0 and the update to 1, so the throw from the
    // first did not stop the second; polls up to about two seconds.
    for (int pass = 0; pass < 1000 && calls.load() < 2; ++pass) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(calls.load(), 2);
}
TEST_F(ComTest, APeerProcessRunsItsHandlersOnItsOwnThreads) {
    px::com::runtime::Peer_process peer;
    std::unique_ptr<Calculator_impl> service;
    std::promise<std::thread::id> handlerThread;
    {
        // A skeleton created while this scope is active belongs to the peer, so its handler is
        // expected to run on a thread that differs from the local skeleton's.
        px::com::runtime::Peer_process::Scope scope{peer};
        service = std::make_unique<Calculator_impl>("1", [&](std::uint32_t a, std::uint32_t b) {
            handlerThread.set_value(std::this_thread::get_id());
            return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
        });
        service->OfferService();
    }
    std::promise<std::thread::id> localThread;
    Calculator_impl local{"2", [&](std::uint32_t a, std::uint32_t b) {
                              localThread.set_value(std::this_thread::get_id());
                              return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
                          }};
    local.OfferService();
    EXPECT_EQ(ConnectTo("1")->Add(1, 1).get().dataElement1, 2U);
    EXPECT_EQ(ConnectTo("2")->Add(1, 1).get().dataElement1, 2U);
    // Each promise is set once, since each Add is called once.
    EXPECT_NE(handlerThread.get_future().get(), localThread.get_future().get());
    // `handlerThread` is declared after `service` and would be destroyed first; resetting here
    // ends the skeleton whose handler refers to it while it still exists.
    service.reset();
}

// An environment variable name and the value set for it.
struct PoolSetting {
    const char* name;
    const char* value;
    friend std::ostream& operator<<(std::ostream& out, const PoolSetting& setting) {
        return out << setting.name << "=" << setting.value;
    }
};

// No ComTest fixture: each case builds its own runtime after setting the variable, so the runtime
// reads it at start.
class PoolSettingTest : public ::testing::TestWithParam<PoolSetting> {};

// A pool size that cannot be used is reported in one line naming the setting, and the runtime
// runs with the default size.
TEST_P(PoolSettingTest, AnUnusableSizeIsReportedAndTheDefaultUsed) {
    ara::log::LogCapture log;
    ::setenv(GetParam().name, GetParam().value, 1);
    {
        px::com::runtime::Component_singleton runtime{false, ""};
        Calculator_impl service{"1"};
        service.OfferService();
        const auto handles = CalculatorProxy::FindService(Instance_id{"1"});
        ASSERT_EQ(handles.size(), 1U);
        // 2 + 3 = 5 shows the runtime still serves calls with the default pool.
        EXPECT_EQ(CalculatorProxy{handles.front()}.Add(2, 3).get().dataElement1, 5U);
    }
    ::unsetenv(GetParam().name);
    std::size_t lines = 0;
    for (const auto& message : log.Messages()) {
        const auto text = message.Text();
        if (text.find("platform setting invalid") != std::string::npos) {
            ++lines;
            EXPECT_EQ(message.level, ara::log::LogLevel::kError);
            EXPECT_NE(text.find(GetParam().name), std::string::npos) << text;
        }
    }
    // Exactly one report line per unusable setting, neither silence nor repeats.
    EXPECT_EQ(lines, 1U);
}

// Zero, 65, a non-number and a negative number, each expected to be reported and replaced by the
// default.
INSTANTIATE_TEST_SUITE_P(Settings, PoolSettingTest,
                         ::testing::Values(PoolSetting{"TDIA_COM_SERVER_THREADS", "0"},
                                           PoolSetting{"TDIA_COM_CLIENT_THREADS", "65"},
                                           PoolSetting{"TDIA_COM_SERVER_THREADS", "four"},
                                           PoolSetting{"TDIA_COM_CLIENT_THREADS", "-3"}));

// One value handed to several promises, as a caller does that answers many waiters with one
// result: each gets the whole value and the caller keeps it.
TEST(Promise, ALvalueValueIsCopiedNotEmptied) {
    const std::vector<std::string> expected{"one", "two"};
    std::vector<std::string> value = expected;
    qm::com::Promise<std::vector<std::string>> first;
    qm::com::Promise<std::vector<std::string>> second;
    first.set_value(value);
    second.set_value(value);
    // `value` unchanged shows set_value took the lvalue by copy and did not move from it.
    EXPECT_EQ(value, expected);
    EXPECT_EQ(first.get_future().get(), expected);
    EXPECT_EQ(second.get_future().get(), expected);
}

// A future's helper: get() lets it bring the value on the waiting thread, and still waits when it
// cannot; a bounded wait and a continuation do not let it work, and tell it so.
class ValueBringer : public qm::com::WaitHelper {
  public:
    // A promise with this helper, which sets 7 when `brings`.
    explicit ValueBringer(bool brings) : m_brings{brings} {
        // The constructor body runs after the promise member is built, so the helper can be
        // attached here; the no-op deleter keeps the promise from deleting the helper, which owns
        // that promise.
        promise->set_wait_helper(std::shared_ptr<ValueBringer>(this, [](ValueBringer*) {}));
    }
    // Runs on the thread in get(); records whether the value was ready beforehand and, when it
    // brings, sets 7 itself and checks that ready() now reports true.
    void HelpUntil(const std::function<bool()>& ready) override {
        ++helped;
        readyBefore = ready();
        if (m_brings) {
            promise->set_value(7);
            readyAfter = ready();
        }
    }
    // Counts the bounded waits and continuations that tell the helper it will not be used.
    void Leave() override { ++left; }

    const std::shared_ptr<qm::com::Promise<int>> promise =
        std::make_shared<qm::com::Promise<int>>();
    qm::com::Future<int> future = promise->get_future();
    std::atomic<int> helped{0};
    std::atomic<int> left{0};
    bool readyBefore{true};
    bool readyAfter{false};

  private:
    const bool m_brings;
};

// The helper is asked exactly once, finds the value not yet ready, brings it, and is never told to
// leave.
TEST(FutureHelper, GetLetsTheHelperBringTheValueOnItsThread) {
    ValueBringer helper{true};
    EXPECT_EQ(helper.future.get(), 7);
    EXPECT_EQ(helper.helped.load(), 1);
    EXPECT_FALSE(helper.readyBefore);
    EXPECT_TRUE(helper.readyAfter);
    EXPECT_EQ(helper.left.load(), 0);
}

// The other thread sets 8 only after get() has asked the helper, so get() must keep waiting after
// a helper that returned without a value.
TEST(FutureHelper, GetWaitsForAnotherThreadWhenTheHelperCannotBringTheValue) {
    ValueBringer helper{false};
    std::thread other{[&helper] {
        tdia::test::WaitUntil([&] { return helper.helped.load() == 1; });
        helper.promise->set_value(8);
    }};
    EXPECT_EQ(helper.future.get(), 8);
    other.join();
    EXPECT_EQ(helper.helped.load(), 1);
}

// Although this helper could bring a value, the 1 ms wait times out and only counts a leave;
// then() counts a second one; setting 1 gives the continuation 1 + 1 = 2, and the helper is never
// asked.
TEST(FutureHelper, ABoundedWaitOrAContinuationLeavesTheHelper) {
    ValueBringer helper{true};
    EXPECT_EQ(helper.future.wait_for(std::chrono::milliseconds{1}),
              qm::com::FutureStatus::kTimeout);
    EXPECT_EQ(helper.left.load(), 1);
    auto next = helper.future.then([](qm::com::Future<int> done) { return done.get() + 1; });
    EXPECT_EQ(helper.left.load(), 2);
    helper.promise->set_value(1);
    EXPECT_EQ(next.get(), 2);
    EXPECT_EQ(helper.helped.load(), 0);
}

}  // namespace
