// A DTC monitor against the Diagnostic Manager's side of it in a peer process: its answer to
// InitMonitor, the events of its results, and its offer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "monitoring/diagnostic_monitor.hpp"
#include "px/com/binding/binding.h"
#include "support/monitor_watch.hpp"

namespace {

using tavri::diag::dtc::DiagnosticMonitor;
using tdia::test::LogLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The monitor of each test and the watch share the instance 12304; the watch plays the Diagnostic
// Manager's side, calling InitMonitor and collecting the actions the monitor sends.
class DiagnosticMonitorTest : public ::testing::Test {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MonitorWatch m_watch{"12304"};
};

TEST_F(DiagnosticMonitorTest, InitMonitorRunsTheTestOnceAndAnswersAfterIt) {
    std::atomic<int> tests{0};
    DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"12304"}, [&] {
                                  ++tests;
                                  return true;
                              }};
    // Calls are made only after the watch reports its subscription.
    ASSERT_TRUE(m_watch->WaitForSubscription());
    // Before any InitMonitor the last reason reads 1; the call with reason 3 replaces it, and the
    // test runs exactly once before the answer.
    EXPECT_EQ(monitor.LastReason(), 1U);
    EXPECT_TRUE(m_watch->InitMonitor(3));
    EXPECT_EQ(tests.load(), 1);
    EXPECT_EQ(monitor.LastReason(), 3U);
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "DiagnosticMonitor::"),
                ElementsAre(tdia::test::InitMonitorLine("12304", 3)));
    // Running the test sends no action, even though it returned true.
    EXPECT_THAT(m_watch->Actions(), IsEmpty());
}

TEST_F(DiagnosticMonitorTest, AMonitorWithoutTestAnswersAndDoesNothingElse) {
    // With a null test, InitMonitor is still answered true and its line is still written.
    DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"12304"}, nullptr};
    ASSERT_TRUE(m_watch->WaitForSubscription());
    EXPECT_TRUE(m_watch->InitMonitor(0));
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "DiagnosticMonitor::"),
                ElementsAre(tdia::test::InitMonitorLine("12304", 0)));
    EXPECT_THAT(m_watch->Actions(), IsEmpty());
}

TEST_F(DiagnosticMonitorTest, ATestThatThrowsFailsTheCallAndTheMonitorStaysOffered) {
    DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"12304"},
                              []() -> bool { throw std::runtime_error("test broken"); }};
    ASSERT_TRUE(m_watch->WaitForSubscription());
    // The throwing test makes InitMonitor answer false, yet the binding still finds exactly one
    // offer of the instance.
    EXPECT_FALSE(m_watch->InitMonitor(1));
    EXPECT_EQ(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "12304").size(), 1U);
}

// Results reported one after the other: the actions the Diagnostic Manager receives and the
// lines written.
struct ResultsCase {
    const char* name;
    // Results passed to SetTestResult in order; actions are the bytes the watch must receive and
    // lines the result words logged for them.
    std::vector<DiagnosticMonitor::eTestResult> results;
    std::vector<std::uint8_t> actions;
    std::vector<const char*> lines;
};

// Lets gtest print a case by its name.
void PrintTo(const ResultsCase& c, std::ostream* out) {
    *out << c.name;
}

class ResultsTest : public DiagnosticMonitorTest,
                    public ::testing::WithParamInterface<ResultsCase> {};

TEST_P(ResultsTest, EachResultIsSentAsItsActionEvenWhenItRepeats) {
    const auto& param = GetParam();
    DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"12304"}, nullptr};
    ASSERT_TRUE(m_watch->WaitForSubscription());
    for (const auto result : param.results) {
        monitor.SetTestResult(result);
    }
    // A passed result behind them marks their end.
    monitor.SetTestResult(DiagnosticMonitor::kPassed);
    // Example: FailedTwice expects the actions 1 and 1 followed by the marker's 0, three in all,
    // and the wait collects exactly that many.
    auto expected = param.actions;
    expected.push_back(0);
    EXPECT_THAT(m_watch->WaitForActions(expected.size()), ElementsAreArray(expected));
    std::vector<LogLine> lines;
    for (const auto* line : param.lines) {
        lines.push_back(tdia::test::ResultLine("12304", line));
    }
    lines.push_back(tdia::test::ResultLine("12304", "PASSED"));
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "DiagnosticMonitor::"), ElementsAreArray(lines));
}

// Results cast from 0 and 3 send no action and write no line, so only the marker's 0 and its
// PASSED line arrive; each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultsTest,
    ::testing::Values(ResultsCase{"FailedTwice",
                                  {DiagnosticMonitor::kFailed, DiagnosticMonitor::kFailed},
                                  {1, 1},
                                  {"FAILED", "FAILED"}},
                      ResultsCase{"PassedThenFailed",
                                  {DiagnosticMonitor::kPassed, DiagnosticMonitor::kFailed},
                                  {0, 1},
                                  {"PASSED", "FAILED"}},
                      ResultsCase{"OtherValuesSendNothing",
                                  {static_cast<DiagnosticMonitor::eTestResult>(0),
                                   static_cast<DiagnosticMonitor::eTestResult>(3)},
                                  {},
                                  {}}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

// The offer follows the object's lifetime: found while it lives, gone once its scope ends.
TEST_F(DiagnosticMonitorTest, TheMonitorIsOfferedWhileItLives) {
    {
        DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"12304"}, nullptr};
        EXPECT_EQ(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "12304").size(), 1U);
        // Another monitor cannot take the same instance.
        EXPECT_ANY_THROW((DiagnosticMonitor{qm::com::runtime::Instance_id{"12304"}, nullptr}));
    }
    EXPECT_TRUE(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "12304").empty());
}

}  // namespace
