// Log lines as tests compare them: the messages of the default context, each as its level and
// its arguments as text.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "support/wait.hpp"

namespace tdia::test {

// One message of the default log context: its level and each argument as text.
struct Line {
    ara::log::LogLevel level;
    std::vector<std::string> arguments;

    friend bool operator==(const Line& a, const Line& b) {
        return a.level == b.level && a.arguments == b.arguments;
    }
    friend void PrintTo(const Line& line, std::ostream* out) {
        *out << "level " << static_cast<int>(line.level) << ":";
        for (const auto& argument : line.arguments) {
            *out << " [" << argument << "]";
        }
    }
};

// An info or warning line of one or more arguments.
template <class... More>
Line Info(std::string first, More... more) {
    return Line{ara::log::LogLevel::kInfo, {std::move(first), std::string(more)...}};
}
template <class... More>
Line Warn(std::string first, More... more) {
    return Line{ara::log::LogLevel::kWarn, {std::move(first), std::string(more)...}};
}
inline Line Error(std::vector<std::string> arguments) {
    return Line{ara::log::LogLevel::kError, std::move(arguments)};
}

inline std::vector<Line> DefaultContextLines(const ara::log::LogCapture& capture) {
    std::vector<Line> lines;
    for (const auto& message : capture.Messages()) {
        if (message.context != ara::log::kDefaultContextId) {
            continue;
        }
        Line line{message.level, {}};
        for (const auto& argument : message.arguments) {
            line.arguments.push_back(ara::log::ToText(argument));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The lines whose first argument begins with the prefix, in order.
inline std::vector<Line> LinesOf(const ara::log::LogCapture& capture, const std::string& prefix) {
    std::vector<Line> lines;
    for (auto& line : DefaultContextLines(capture)) {
        if (!line.arguments.empty() && line.arguments.front().rfind(prefix, 0) == 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The number of default-context lines whose first argument begins with the prefix.
inline std::size_t CountLines(const ara::log::LogCapture& capture, const std::string& prefix) {
    return LinesOf(capture, prefix).size();
}

// Waits until at least count such lines have been logged; false after the time-out.
inline bool WaitForLines(const ara::log::LogCapture& capture, const std::string& prefix,
                         std::size_t count) {
    return WaitUntil([&] { return CountLines(capture, prefix) >= count; });
}

}  // namespace tdia::test
