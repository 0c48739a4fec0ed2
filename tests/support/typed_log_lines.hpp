// Messages of the default log context with their level and typed arguments, for tests that
// check the type of each argument as well as its text.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ara/log/capture.h"
#include "support/wait.hpp"

namespace tdia::test {

struct LogLine {
    ara::log::LogLevel level;
    std::vector<ara::log::Argument> arguments;

    friend bool operator==(const LogLine& a, const LogLine& b) {
        return a.level == b.level && a.arguments == b.arguments;
    }
    friend void PrintTo(const LogLine& line, std::ostream* out) {
        static const char* const kTypes[] = {"string", "bool", "u8",  "u16",
                                             "u32",    "u64",  "i32", "float"};
        *out << "level " << static_cast<int>(line.level) << ":";
        for (const auto& argument : line.arguments) {
            *out << " [" << kTypes[argument.index()] << " " << ara::log::ToText(argument) << "]";
        }
    }
};

inline LogLine InfoLine(std::vector<ara::log::Argument> arguments) {
    return LogLine{ara::log::LogLevel::kInfo, std::move(arguments)};
}
inline LogLine WarnLine(std::vector<ara::log::Argument> arguments) {
    return LogLine{ara::log::LogLevel::kWarn, std::move(arguments)};
}
inline LogLine ErrorLine(std::vector<ara::log::Argument> arguments) {
    return LogLine{ara::log::LogLevel::kError, std::move(arguments)};
}
inline LogLine VerboseLine(std::vector<ara::log::Argument> arguments) {
    return LogLine{ara::log::LogLevel::kVerbose, std::move(arguments)};
}

// Whether the message's first argument is a string that starts with the prefix.
inline bool StartsWith(const ara::log::CapturedMessage& message, const std::string& prefix) {
    if (message.arguments.empty()) {
        return false;
    }
    const auto* first = std::get_if<std::string>(&message.arguments.front());
    return first != nullptr && first->compare(0, prefix.size(), prefix) == 0;
}

// The default-context messages whose first argument starts with the prefix, in order.
inline std::vector<LogLine> TypedLinesOf(const ara::log::LogCapture& capture,
                                         const std::string& prefix) {
    std::vector<LogLine> lines;
    for (const auto& message : capture.Messages()) {
        if (message.context == ara::log::kDefaultContextId && StartsWith(message, prefix)) {
            lines.push_back(LogLine{message.level, message.arguments});
        }
    }
    return lines;
}

// How many messages of the default context are exactly this one.
inline std::size_t CountLine(const ara::log::LogCapture& capture, const LogLine& line) {
    std::size_t count = 0;
    for (const auto& message : capture.Messages()) {
        if (message.context == ara::log::kDefaultContextId &&
            LogLine{message.level, message.arguments} == line) {
            ++count;
        }
    }
    return count;
}

// Waits until the default context has received this exact message the given number of times.
inline bool WaitForLine(const ara::log::LogCapture& capture, const LogLine& line,
                        std::size_t times = 1) {
    return WaitUntil([&] { return CountLine(capture, line) >= times; });
}

// Sends a report to a handler that takes one report after the other, and waits until the report
// has been handled: its last line has been written, and a marker sent after it has written its
// own line too, so no line of the report can follow. False when either did not come.
inline bool DeliverThenMark(const ara::log::LogCapture& capture,
                            const std::function<void()>& report, const LogLine& lastLine,
                            const std::function<void()>& mark, const LogLine& markLine) {
    const auto lines = CountLine(capture, lastLine);
    report();
    if (!WaitForLine(capture, lastLine, lines + 1)) {
        return false;
    }
    const auto marks = CountLine(capture, markLine);
    mark();
    return WaitForLine(capture, markLine, marks + 1);
}

}  // namespace tdia::test
