// Splitting the byte stream of a connection into whole SOME/IP messages. Every message starts
// with a 16-byte header whose length field (bytes 4 to 7) counts the bytes that follow it. The
// bytes come from another process: a length that no message may have ends the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace px::com::binding::internal {

// What the messages that have begun and not yet ended may hold together, whichever connections
// they came on: more connections do not let a peer make the process hold more.
class ByteBudget {
  public:
    explicit ByteBudget(std::size_t limit) : m_limit{limit} {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Takes the bytes when they fit, else takes nothing and returns false.
    bool Take(std::size_t bytes) noexcept {
        std::size_t held = m_held.load();
        do {
            if (bytes > m_limit - held) {
                return false;
            }
        } while (!m_held.compare_exchange_weak(held, held + bytes));
        return true;
    }
    void Give(std::size_t bytes) noexcept { m_held.fetch_sub(bytes); }
    std::size_t Held() const noexcept { return m_held.load(); }
    std::size_t Limit() const noexcept { return m_limit; }

  private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_held{0};
};

class FrameSplitter {
  public:
    // maxMessageSize: the largest whole message, header included, that is taken. What is kept of
    // a message that has not ended comes out of the budget, when there is one.
    explicit FrameSplitter(std::size_t maxMessageSize, ByteBudget* budget = nullptr)
        : m_maxMessageSize{maxMessageSize}, m_budget{budget} {}
    ~FrameSplitter() { Release(); }
    FrameSplitter(const FrameSplitter&) = delete;
    FrameSplitter& operator=(const FrameSplitter&) = delete;

    // From the next message on, messages up to this size are taken.
    void SetMaxMessageSize(std::size_t maxMessageSize) noexcept {
        m_maxMessageSize = maxMessageSize;
    }

    // Takes the bytes that arrived and calls onMessage(data, size) with each message completed
    // by them, in order; onMessage returns false to stop (the rest is dropped). Returns false when
    // the stream cannot be split any further; Error() says why.
    template <class OnMessage>
    bool Feed(const std::uint8_t* data, std::size_t size, OnMessage&& onMessage);

    // A message has begun and not yet ended.
    bool Partial() const noexcept { return !m_pending.empty(); }
    // The bytes kept of the message that has begun, and what they hold on to.
    std::size_t Buffered() const noexcept { return m_pending.size(); }
    std::size_t Capacity() const noexcept { return m_pending.capacity(); }
    const std::string& Error() const noexcept { return m_error; }

  private:
    // The size of the message that starts at `at` (8 bytes there at least), or 0 when its length
    // cannot be taken.
    std::size_t MessageSize(const std::uint8_t* at);
    // Adds bytes of the message that has begun; true once it is complete.
    bool Complete(const std::uint8_t*& data, std::size_t& size, std::size_t& total);
    // Makes room for this many bytes of the message that has begun; false (with the error) when
    // the budget has no room left.
    bool Reserve(std::size_t capacity);
    // Drops what was kept, and gives it back to the budget.
    void Release() noexcept;

    std::size_t m_maxMessageSize;
    ByteBudget* const m_budget;
    std::vector<std::uint8_t> m_pending;
    // What m_pending holds of the budget.
    std::size_t m_taken{0};
    std::string m_error;
};

template <class OnMessage>
bool FrameSplitter::Feed(const std::uint8_t* data, std::size_t size, OnMessage&& onMessage) {
    if (!m_error.empty()) {
        return false;
    }
    if (!m_pending.empty()) {
        std::size_t total = 0;
        if (!Complete(data, size, total)) {
            return m_error.empty();
        }
        const bool goOn = onMessage(m_pending.data(), total);
        // What is kept for a message lasts as long as that message, no longer.
        Release();
        if (!goOn) {
            return true;
        }
    }
    // Whole messages straight from the bytes that arrived; only a message that has not ended
    // is copied.
    while (size >= 8) {
        const std::size_t total = MessageSize(data);
        if (total == 0) {
            return false;
        }
        if (size < total) {
            break;
        }
        if (!onMessage(data, total)) {
            return true;
        }
        data += total;
        size -= total;
    }
    if (size == 0) {
        return true;
    }
    if (!Reserve(size)) {
        return false;
    }
    m_pending.assign(data, data + size);
    return true;
}

}  // namespace px::com::binding::internal
