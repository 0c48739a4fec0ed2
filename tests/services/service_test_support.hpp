// Shared pieces of the tests of provided services: a private key-value store, calls as the
// Diagnostic Manager makes them, and the default-context log lines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ara/log/capture.h"
#include "services/identification_string.hpp"
#include "support/com_support.hpp"
#include "support/process.hpp"

namespace tdia::test {

// A store directory of its own with an empty "Sarvik_Kvs"; keys are set through
// ara::per::KeyValueStorage. Build it before anything opens the store.
class StoreDirectory {
  public:
    StoreDirectory() {
        m_dir.Write("Sarvik_Kvs.json", "{}");
        ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1);
    }

  private:
    TempDir m_dir;
};

// The identification-string service reading a file of the test's choosing.
class IdentificationStringAt
    : public zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString_impl {
  public:
    explicit IdentificationStringAt(std::string path)
        : DataIdentifier_ZULORIMIdentificationString_impl{std::move(path)} {}
};

// Names parameterized tests after the name member of their case.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
        return testCase.param.name;
    }
};

template <class Interface>
RawReply ReadRaw() {
    return CallMetaOnly<Interface, typename Interface::Read>();
}

template <class Interface>
RawReply CancelRaw() {
    return CallMetaOnly<Interface, typename Interface::Cancel>();
}

// The bytes first, first + 1, ... (count of them).
inline std::vector<std::uint8_t> Counting(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<std::uint8_t>(first + index);
    }
    return bytes;
}

// A byte array on the wire: its 4-byte big-endian length, then the bytes.
inline std::vector<std::uint8_t> WithLength(const std::vector<std::uint8_t>& bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint8_t> wire{
        static_cast<std::uint8_t>(size >> 24U), static_cast<std::uint8_t>(size >> 16U),
        static_cast<std::uint8_t>(size >> 8U), static_cast<std::uint8_t>(size)};
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    return wire;
}

inline std::vector<std::uint8_t> Join(std::vector<std::uint8_t> first,
                                      const std::vector<std::uint8_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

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

inline Line Info(std::string text) {
    return Line{ara::log::LogLevel::kInfo, {std::move(text)}};
}
inline Line Error(std::vector<std::string> arguments) {
    return Line{ara::log::LogLevel::kError, std::move(arguments)};
}
// The store reader's line for a key it cannot read.
inline Line MissingKey(const std::string& key) {
    return Line{ara::log::LogLevel::kVerbose,
                {"The status of Getting value for the key ", key, ": is not Successfull"}};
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

}  // namespace tdia::test
