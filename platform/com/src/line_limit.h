// A bound on the log lines of one kind: at most so many in each period, the rest counted and said
// in one line once the period has passed. A peer that makes the process write a line per
// connection cannot flood the log with it.
#pragma once

#include <chrono>
#include <cstddef>

namespace px::com::binding::internal {

class LineLimit {
  public:
    using Clock = std::chrono::steady_clock;

    LineLimit(std::size_t lines, Clock::duration period) : m_lines{lines}, m_period{period} {}

    // Whether a line may be written now; a line that may not is counted. leftOut gets the number
    // of lines left out in a period that has passed, to be said before this line.
    bool Allow(Clock::time_point now, std::size_t& leftOut) {
        leftOut = Due(now);
        if (m_written == 0 && m_leftOut == 0) {
            m_start = now;
        }
        if (m_written < m_lines) {
            ++m_written;
            return true;
        }
        ++m_leftOut;
        return false;
    }

    // The number of lines left out, once their period has passed (then counted no more); 0 while
    // none were left out or their period lasts.
    std::size_t Due(Clock::time_point now) {
        if (now - m_start < m_period) {
            return 0;
        }
        const std::size_t leftOut = m_leftOut;
        m_leftOut = 0;
        m_written = 0;
        m_start = now;
        return leftOut;
    }

  private:
    const std::size_t m_lines;
    const Clock::duration m_period;
    Clock::time_point m_start{};
    std::size_t m_written{0};
    std::size_t m_leftOut{0};
};

}  // namespace px::com::binding::internal
