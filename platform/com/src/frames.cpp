#include "frames.h"

#include <algorithm>

namespace px::com::binding::internal {

std::size_t FrameSplitter::MessageSize(const std::uint8_t* at) {
    const std::uint32_t length = (std::uint32_t{at[4]} << 24U) | (std::uint32_t{at[5]} << 16U) |
                                 (std::uint32_t{at[6]} << 8U) | std::uint32_t{at[7]};
    if (length < 8 || length > m_maxMessageSize - 8) {
        m_error = "a message with length " + std::to_string(length) + " cannot be taken";
        return 0;
    }
    return 8 + std::size_t{length};
}

bool FrameSplitter::Complete(const std::uint8_t*& data, std::size_t& size, std::size_t& total) {
    if (m_pending.size() < 8) {
        if (!Reserve(8)) {
            return false;
        }
        const std::size_t take = std::min(8 - m_pending.size(), size);
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        size -= take;
        if (m_pending.size() < 8) {
            return false;
        }
    }
    total = MessageSize(m_pending.data());
    if (total == 0) {
        return false;
    }
    const std::size_t take = std::min(total - m_pending.size(), size);
    // Grows with what arrives, never past the message's own size.
    const std::size_t needed = m_pending.size() + take;
    if (needed > m_pending.capacity() &&
        !Reserve(std::min(total, std::max(needed, 2 * m_pending.capacity())))) {
        return false;
    }
    m_pending.insert(m_pending.end(), data, data + take);
    data += take;
    size -= take;
    return m_pending.size() == total;
}

bool FrameSplitter::Reserve(std::size_t capacity) {
    if (capacity <= m_taken) {
        return true;
    }
    if (m_budget != nullptr && !m_budget->Take(capacity - m_taken)) {
        m_error = "messages that have not ended would hold more than " +
                  std::to_string(m_budget->Limit()) + " bytes in all";
        return false;
    }
    try {
        m_pending.reserve(capacity);
    } catch (...) {
        if (m_budget != nullptr) {
            m_budget->Give(capacity - m_taken);
        }
        throw;
    }
    m_taken = capacity;
    return true;
}

void FrameSplitter::Release() noexcept {
    std::vector<std::uint8_t>{}.swap(m_pending);
    if (m_budget != nullptr) {
        m_budget->Give(m_taken);
    }
    m_taken = 0;
}

}  // namespace px::com::binding::internal
