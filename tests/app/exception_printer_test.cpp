/*
 * Tests the exception printer: each case throws, catches the way main does and passes the
 * exception, or only the prefix in the catch-all, to printException. The expected text is the
 * prefix and the message plus "; ", then one line per nested exception indented one space per
 * depth, then a backtrace footer. The log must receive the same text as standard error, in exactly
 * one message at error level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>

#include "app/exception_handler.hpp"
#include "ara/log/capture.h"

namespace {

using tavri::diag::exception_handler::printException;

struct Report {
    std::string logged;
    std::string written;
    ara::log::LogLevel level;
    std::size_t messages;
};

// Throws, catches as main does and reports; returns what was logged and written.
Report ReportOf(const std::function<void()>& raise, const char* prefix) {
    // The capture is created before printing so that the message logged by printException is
    // recorded alongside the stderr text.
    ara::log::LogCapture capture;
    ::testing::internal::CaptureStderr();
    try {
        raise();
    } catch (const std::exception& e) {
        printException(e, prefix);
    } catch (...) {
        printException(prefix);
    }
    Report report;
    report.written = ::testing::internal::GetCapturedStderr();
    const auto messages = capture.Messages();
    report.messages = messages.size();
    // With no captured message, logged stays empty and cannot match the written text.
    if (!messages.empty()) {
        report.logged = messages.front().Text();
        report.level = messages.front().level;
    }
    return report;
}

struct Case {
    const char* name;
    std::function<void()> raise;
    const char* prefix;
    const char* expected;
    friend std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }
};

class ExceptionPrinterTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExceptionPrinterTest, WritesTheExactReportOnceToTheLogAndToStandardError) {
    const auto report = ReportOf(GetParam().raise, GetParam().prefix);
    EXPECT_EQ(report.written, GetParam().expected);
    // The log entry must equal the stderr text exactly, footer included.
    EXPECT_EQ(report.logged, report.written);
    EXPECT_EQ(report.messages, 1U);
    EXPECT_EQ(report.level, ara::log::LogLevel::kError);
}

// Yields three levels: "outer" follows the prefix, "bad index" is indented one space and "index 7"
// two.
void ThrowNestedChain() {
    try {
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            std::throw_with_nested(std::logic_error("bad index"));
        }
    } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
    }
}

// A nested int is not a std::exception, so its line reads " Unknown exception; " at depth 1.
void ThrowNestedInteger() {
    try {
        throw 42;
    } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ExceptionPrinterTest,
    ::testing::Values(
        Case{"Plain",
             [] {
                 throw std::runtime_error(
                     "DataDistribution_Proxy: Loading VRL keys mapping failed");
             },
             "Exception in Tavri Diagnosis application: ",
             "Exception in Tavri Diagnosis application: DataDistribution_Proxy: Loading VRL keys "
             "mapping failed; \nBacktrace not available\n\n"},
        Case{"SystemError",
             [] { throw std::system_error(std::make_error_code(std::errc::io_error), "disk"); },
             "System Error in Tavri Diagnosis application: ",
             "System Error in Tavri Diagnosis application: disk: Input/output error; \n"
             "Backtrace not available\n\n"},
        Case{"NestedTwoDeep", ThrowNestedChain,
             "P: ", "P: outer; \n bad index\n  index 7\nBacktrace not available\n\n"},
        Case{"NestedInteger", ThrowNestedInteger,
             "P: ", "P: outer; \n Unknown exception; \nBacktrace not available\n\n"},
        Case{"CatchAll", [] { throw 7; }, "Exception in Tavri Diagnosis application: ",
             "Exception in Tavri Diagnosis application: Unknown exception; \n"
             "Backtrace not available\n\n"},
        Case{"NullPrefix", [] { throw std::invalid_argument("no prefix"); }, nullptr,
             "no prefix; \nBacktrace not available\n\n"}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// Depth 3 gives three spaces before "deep"; the "X" call prints at depth 2 followed by "Unknown
// exception; ". A null prefix prints only "Unknown exception; ". A single backtrace footer ends
// the stream.
TEST(ExceptionPrinter, LineWritersAppendAtTheGivenDepth) {
    std::stringstream report;
    printException(report, std::logic_error("deep"), 3);
    printException(report, "X", 2);
    printException(report, nullptr, 0);
    EXPECT_EQ(report.str(),
              "   deep\n  XUnknown exception; \nUnknown exception; \nBacktrace not available\n\n");
}

}  // namespace
