// Shared pieces of the tests of provided services: a private key-value store, calls as the
// Diagnostic Manager makes them, and the default-context log lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ara/log/capture.h"
#include "services/identification_string.hpp"
#include "support/com_support.hpp"
#include "support/log_lines.hpp"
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
    std::vector<std::uint8_t> wire(4 + bytes.size());
    wire[0] = static_cast<std::uint8_t>(size >> 24U);
    wire[1] = static_cast<std::uint8_t>(size >> 16U);
    wire[2] = static_cast<std::uint8_t>(size >> 8U);
    wire[3] = static_cast<std::uint8_t>(size);
    std::copy(bytes.begin(), bytes.end(), wire.begin() + 4);
    return wire;
}

inline std::vector<std::uint8_t> Join(std::vector<std::uint8_t> first,
                                      const std::vector<std::uint8_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Reads of one service's Read from many callers at once while change runs again and again on a
// thread of its own: each reply is handed to accepted, and the number of replies it turned down
// is returned.
template <class Interface, class Change, class Accepted>
int RepliesTurnedDownWhileChanging(int readers, int readsEach, Change change, Accepted accepted) {
    const auto handle = FindOne<Interface>();
    std::atomic<bool> done{false};
    std::thread writer{[&done, &change] {
        while (!done.load()) {
            change();
        }
    }};
    std::atomic<int> turnedDown{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < readers; ++caller) {
        callers.emplace_back([&] {
            for (int read = 0; read < readsEach; ++read) {
                if (!accepted(CallRaw(handle, Interface::description_word,
                                      Interface::Read::method_id, MetaOnlyRequest()))) {
                    ++turnedDown;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    done = true;
    writer.join();
    return turnedDown.load();
}

// The store reader's line for a key it cannot read.
inline LogLine MissingKey(const std::string& key) {
    return LogLine{ara::log::LogLevel::kVerbose,
                   {"The status of Getting value for the key ", key, ": is not Successfull"}};
}

}  // namespace tdia::test
