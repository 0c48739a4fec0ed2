/*
 * Answers a VIN read: under the lock the immobilizer manager updates the shared buffer, the whole
 * buffer is copied out, and the result is logged as a warning or as every byte.
 */
#include "state/vin_answer.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ara/log/logging.h"

namespace tavri::diag {

namespace {
// What a position of the answer holds until a VIN has reached it.
constexpr std::uint8_t kUnwritten = 0xFF;
}  // namespace

VinAnswer::VinAnswer(ImmobilizerMgr& immobilizer, std::string name)
    : m_immobilizer{immobilizer},
      m_lines{ServiceLines::Named(std::move(name), LineOutput::kLog, LineOutput::kLog,
                                  LineOutput::kEcho)} {
    m_buffer.fill(kUnwritten);
}

bool VinAnswer::Answer(ImmobilizerMgr::VinBytes& answer) {
    m_lines.Reading();
    bool known = false;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        known = m_immobilizer.GetVIN(m_buffer);
        // Copied even when GetVIN fails; Read then ignores the bytes and refuses.
        answer = m_buffer;
    }
    if (!known) {
        ara::log::LogWarn() << m_lines.Text("Read: GetVIN FAILED");
        return false;
    }
    auto line = ara::log::LogInfo();
    // The first byte goes before the loop so that separators fall only between bytes.
    line << m_lines.Text("Read VIN returned: ") << "[" << answer[0];
    for (std::size_t index = 1; index < answer.size(); ++index) {
        line << ", " << answer[index];
    }
    line << "]";
    return true;
}

}  // namespace tavri::diag
