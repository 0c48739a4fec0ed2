/*
 * Tests the logging library through a LogCapture, which records each sent message with its level,
 * its context and its typed arguments. The tests cover how each argument type is kept and
 * rendered, the level each free function uses, when a stream sends its message, the sharing of
 * contexts by identifier, and the rule of a single capture at a time. The console mirror runs in a
 * child process because its setting is read once per process. Its standard error is compared line
 * by line with the expected journal or plain form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "ara/log/capture.h"
#include "ara/log/logging.h"
#include "support/process.hpp"

namespace {

using ara::log::Argument;
using ara::log::LogCapture;
using ara::log::LogLevel;
using ::testing::ElementsAre;

// Each inserted value becomes an argument of its own and keeps its C++ type. Text joins the
// renderings with single spaces: true gives "true", uint8_t 200 gives the number 200 rather than a
// character, and 1.5F gives "1.5".
TEST(Logging, RecordsLevelContextAndEveryArgumentWithItsType) {
    LogCapture capture;
    auto& logger = ara::log::CreateLogger("TEST", "test context");
    ara::log::LogStream(LogLevel::kWarn, logger)
        << "text" << true << std::uint8_t{200} << std::uint16_t{60000} << std::uint32_t{70000}
        << std::uint64_t{1} << std::int32_t{-5} << 1.5F << std::string{"more"};

    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].level, LogLevel::kWarn);
    EXPECT_EQ(messages[0].context, "TEST");
    EXPECT_THAT(
        messages[0].arguments,
        ElementsAre(Argument{std::string{"text"}}, Argument{true}, Argument{std::uint8_t{200}},
                    Argument{std::uint16_t{60000}}, Argument{std::uint32_t{70000}},
                    Argument{std::uint64_t{1}}, Argument{std::int32_t{-5}}, Argument{1.5F},
                    Argument{std::string{"more"}}));
    EXPECT_EQ(messages[0].Text(), "text true 200 60000 70000 1 -5 1.5 more");
}

TEST(Logging, FreeFunctionsWriteToTheDefaultContextAtTheirLevel) {
    LogCapture capture;
    ara::log::LogFatal() << "f";
    ara::log::LogError() << "e";
    ara::log::LogWarn() << "w";
    ara::log::LogInfo() << "i";
    ara::log::LogDebug() << "d";
    ara::log::LogVerbose() << "v";

    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 6U);
    const LogLevel expected[] = {LogLevel::kFatal, LogLevel::kError, LogLevel::kWarn,
                                 LogLevel::kInfo,  LogLevel::kDebug, LogLevel::kVerbose};
    // The messages arrive in the order the free functions were called, and each carries the
    // default context id.
    for (std::size_t index = 0; index < messages.size(); ++index) {
        EXPECT_EQ(messages[index].level, expected[index]);
        EXPECT_EQ(messages[index].context, ara::log::kDefaultContextId);
    }
}

TEST(Logging, AMessageIsSentWhenItsStreamEndsAndFlushSendsEarly) {
    LogCapture capture;
    {
        // While the stream is open it sends nothing. Flush sends what has been written so far, and
        // the stream keeps accepting text, which is sent when the stream is destroyed at the end
        // of the block.
        ara::log::LogStream stream{LogLevel::kInfo, ara::log::CreateLogger("TEST", "")};
        stream << "first" << std::uint32_t{1};
        EXPECT_TRUE(capture.Messages().empty());
        stream.Flush();
        ASSERT_EQ(capture.Messages().size(), 1U);
        // Text written after Flush starts a new message; it is not appended to "first 1".
        stream << "second";
    }
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].Text(), "first 1");
    EXPECT_EQ(messages[1].Text(), "second");
}

// A second call with the same id returns the same context, and the first description stays: "two"
// is dropped.
TEST(Logging, CreateLoggerReturnsOneContextPerIdentifier) {
    auto& first = ara::log::CreateLogger("SAME", "one");
    auto& second = ara::log::CreateLogger("SAME", "two");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.Description(), "one");
}
// Building a second capture while one exists throws std::logic_error.
TEST(Logging, OnlyOneCaptureAtATime) {
    LogCapture capture;
    EXPECT_THROW(LogCapture{}, std::logic_error);
}

// The console mirror of a process of its own (the setting is read once per process): standard
// error read by the journal gets each line's syslog priority in front, anything else plain lines.
struct ConsoleCase {
    const char* description;
    const char* mode;          // how the writer names its streams in JOURNAL_STREAM
    const char* setting;       // JOURNAL_STREAM before the writer changes it
    const char* consoleLevel;  // TDIA_LOG_CONSOLE
    std::vector<std::string> lines;
    friend std::ostream& operator<<(std::ostream& out, const ConsoleCase& c) {
        return out << c.description;
    }
};

class ConsoleMirrorTest : public ::testing::TestWithParam<ConsoleCase> {};

// Runs the writer with the case's JOURNAL_STREAM and TDIA_LOG_CONSOLE in its environment and its
// mode as the argument. Its standard error, with the time of day removed, is then split into
// lines.
TEST_P(ConsoleMirrorTest, WritesEachLineWithThePriorityTheJournalNeeds) {
    const auto& param = GetParam();
    tdia::test::ChildProcess writer{
        LOG_CONSOLE_WRITER,
        {{"JOURNAL_STREAM", param.setting}, {"TDIA_LOG_CONSOLE", param.consoleLevel}},
        {param.mode}};
    ASSERT_EQ(writer.WaitExitStatus(std::chrono::seconds{10}), 0) << writer.Stderr();
    // The time of day varies; the rest of each line is fixed.
    const std::regex timeOfDay{"\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "};
    std::istringstream text{std::regex_replace(writer.Stderr(), timeOfDay, "")};
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, param.lines) << writer.Stderr();
}

// In the journal cases each line starts with its syslog priority: fatal <2>, error <3>, warn <4>,
// info <6>, and debug and verbose <7>. The second line of a two-line message repeats the priority
// but not the "TLOG JRNL warn:" prefix. The "warn" setting drops info, debug and verbose. Lines
// are plain when JOURNAL_STREAM names standard output, or holds "journal", which names no stream.
INSTANTIATE_TEST_SUITE_P(
    Journal, ConsoleMirrorTest,
    ::testing::Values(
        ConsoleCase{"journal",
                    "journal",
                    "",
                    "verbose",
                    {"<2>TLOG JRNL fatal: gone", "<3>TLOG JRNL error: failed 2",
                     "<4>TLOG JRNL warn: late", "<6>TLOG JRNL info: running",
                     "<7>TLOG JRNL debug: detail", "<7>TLOG JRNL verbose: more detail",
                     "<4>TLOG JRNL warn: first line", "<4>second line"}},
        ConsoleCase{"journal with the mirror up to warnings",
                    "journal",
                    "",
                    "warn",
                    {"<2>TLOG JRNL fatal: gone", "<3>TLOG JRNL error: failed 2",
                     "<4>TLOG JRNL warn: late", "<4>TLOG JRNL warn: first line", "<4>second line"}},
        ConsoleCase{
            "standard error redirected away from the journal",
            "elsewhere",
            "",
            "verbose",
            {"TLOG JRNL fatal: gone", "TLOG JRNL error: failed 2", "TLOG JRNL warn: late",
             "TLOG JRNL info: running", "TLOG JRNL debug: detail", "TLOG JRNL verbose: more detail",
             "TLOG JRNL warn: first line", "second line"}},
        ConsoleCase{"a setting that names no stream",
                    "",
                    "journal",
                    "warn",
                    {"TLOG JRNL fatal: gone", "TLOG JRNL error: failed 2", "TLOG JRNL warn: late",
                     "TLOG JRNL warn: first line", "second line"}}));

}  // namespace
