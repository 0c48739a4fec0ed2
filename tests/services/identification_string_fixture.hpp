// The tests of data identifier 0xF17C: the service offered over a file of the test's own, and
// the answer a Read gives for the file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "service_test_support.hpp"

namespace tdia::test::identification_string {

using Interface = zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString;
using Bytes = std::vector<std::uint8_t>;

// The answer of a successful Read for a 23-byte work buffer: four arrays of 7, 8, 4 and 4 bytes.
inline Bytes Fields(const Bytes& buffer) {
    const auto part = [&buffer](std::size_t first, std::size_t count) {
        return WithLength(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(first),
                                buffer.begin() + static_cast<std::ptrdiff_t>(first + count)));
    };
    return Join(Join(part(0, 7), part(7, 8)), Join(part(15, 4), part(19, 4)));
}

class IdentificationStringTest : public ::testing::Test {
  protected:
    IdentificationStringTest() { m_service.OfferService(); }

    void WriteFile(const Bytes& content) const {
        m_dir.Write("lorim_string.bin", std::string(content.begin(), content.end()));
    }

    tdia::test::TempDir m_dir;
    const std::string m_path{m_dir.Path() + "/lorim_string.bin"};
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::IdentificationStringAt m_service{m_path};
};

}  // namespace tdia::test::identification_string
