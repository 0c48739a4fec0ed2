// Log lines as tests compare them: the messages of the default context, each as its level and its
// arguments. A test compares either the typed arguments (type and value) or only their text.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ara/log/capture.h"
#include "support/wait.hpp"

namespace tdia::test {

// One message of the default log context: its level and its arguments.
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

// Lines of typed arguments, compared with the messages as they were logged.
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

// Lines of arguments as text, compared with the messages as DefaultContextLines and LinesOf give
// them: every argument turned into its text. Only texts are taken, so that a test's own helpers
// of the same name that take numbers stay the ones called.
template <class First, class... More>
using IfTexts = std::enable_if_t<(
    std::is_constructible_v<std::string, First> && ... &&
    std::is_constructible_v<std::string, More>)&&!std::is_arithmetic_v<std::decay_t<First>>>;
template <class First, class... More, class = IfTexts<First, More...>>
LogLine Info(First&& first, More&&... more) {
    return InfoLine({std::string(std::forward<First>(first)), std::string(more)...});
}
template <class First, class... More, class = IfTexts<First, More...>>
LogLine Warn(First&& first, More&&... more) {
    return WarnLine({std::string(std::forward<First>(first)), std::string(more)...});
}
inline LogLine Error(const std::vector<std::string>& arguments) {
    return ErrorLine({arguments.begin(), arguments.end()});
}

// The line with every argument turned into its text.
inline LogLine AsText(const ara::log::CapturedMessage& message) {
    LogLine line{message.level, {}};
    for (const auto& argument : message.arguments) {
        line.arguments.emplace_back(ara::log::ToText(argument));
    }
    return line;
}

// The default context's lines in order, every argument as text.
inline std::vector<LogLine> DefaultContextLines(const ara::log::LogCapture& capture) {
    std::vector<LogLine> lines;
    for (const auto& message : capture.Messages()) {
        if (message.context == ara::log::kDefaultContextId) {
            lines.push_back(AsText(message));
        }
    }
    return lines;
}

// The lines, as text, whose first argument's text begins with the prefix, in order.
inline std::vector<LogLine> LinesOf(const ara::log::LogCapture& capture,
                                    const std::string& prefix) {
    std::vector<LogLine> lines;
    for (auto& line : DefaultContextLines(capture)) {
        if (!line.arguments.empty() &&
            std::get<std::string>(line.arguments.front()).rfind(prefix, 0) == 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The number of default-context lines whose first argument's text begins with the prefix.
inline std::size_t CountLines(const ara::log::LogCapture& capture, const std::string& prefix) {
    return LinesOf(capture, prefix).size();
}

// Waits until at least count such lines have been logged; false after the time-out.
inline bool WaitForLines(const ara::log::LogCapture& capture, const std::string& prefix,
                         std::size_t count) {
    return WaitUntil([&] { return CountLines(capture, prefix) >= count; });
}

// Whether the message's first argument is a string that starts with the prefix.
inline bool StartsWith(const ara::log::CapturedMessage& message, const std::string& prefix) {
    if (message.arguments.empty()) {
        return false;
    }
    const auto* first = std::get_if<std::string>(&message.arguments.front());
    return first != nullptr && first->compare(0, prefix.size(), prefix) == 0;
}

// The default-context messages, typed, whose first argument is a string that starts with the
// prefix, in order.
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

// How many messages of the default context are exactly this one, typed.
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
