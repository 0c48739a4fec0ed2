#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ara/log/capture.h"
#include "ara/log/logging.h"

namespace {

using ara::log::Argument;
using ara::log::LogCapture;
using ara::log::LogLevel;
using ::testing::ElementsAre;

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
    for (std::size_t index = 0; index < messages.size(); ++index) {
        EXPECT_EQ(messages[index].level, expected[index]);
        EXPECT_EQ(messages[index].context, ara::log::kDefaultContextId);
    }
}

TEST(Logging, AMessageIsSentWhenItsStreamEndsAndFlushSendsEarly) {
    LogCapture capture;
    {
        ara::log::LogStream stream{LogLevel::kInfo, ara::log::CreateLogger("TEST", "")};
        stream << "first" << std::uint32_t{1};
        EXPECT_TRUE(capture.Messages().empty());
        stream.Flush();
        ASSERT_EQ(capture.Messages().size(), 1U);
        stream << "second";
    }
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].Text(), "first 1");
    EXPECT_EQ(messages[1].Text(), "second");
}

TEST(Logging, CreateLoggerReturnsOneContextPerIdentifier) {
    auto& first = ara::log::CreateLogger("SAME", "one");
    auto& second = ara::log::CreateLogger("SAME", "two");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.Description(), "one");
}
TEST(Logging, OnlyOneCaptureAtATime) {
    LogCapture capture;
    EXPECT_THROW(LogCapture{}, std::logic_error);
}

}  // namespace
