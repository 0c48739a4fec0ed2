// Test support for provided services that echo their lines: each line goes to standard output
// and then, as the only argument of an info message in the default context, to the log.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ara/log/capture.h"

namespace tdia::test {

// Expects exactly these lines, in this order, on standard output (each with its newline) and
// among the captured info messages of the default context.
inline void ExpectEchoed(const std::string& standardOutput, const ara::log::LogCapture& log,
                         const std::vector<std::string>& lines) {
    std::string expectedOutput;
    std::vector<ara::log::Argument> expectedLog;
    for (const auto& line : lines) {
        expectedOutput += line + "\n";
        expectedLog.emplace_back(line);
    }
    EXPECT_EQ(standardOutput, expectedOutput);

    std::vector<ara::log::Argument> logged;
    for (const auto& message : log.Messages()) {
        if (message.level == ara::log::LogLevel::kInfo &&
            message.context == ara::log::kDefaultContextId) {
            EXPECT_EQ(message.arguments.size(), 1U) << message.Text();
            logged.insert(logged.end(), message.arguments.begin(), message.arguments.end());
        }
    }
    EXPECT_THAT(logged, ::testing::ElementsAreArray(expectedLog));
}

}  // namespace tdia::test
