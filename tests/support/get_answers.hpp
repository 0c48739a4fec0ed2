// How a simulated service answers the Get of one of its fields: with the records the test set,
// never (the call stays open until the answers go), or with a failure; it counts the Gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qm/com/future.h"

namespace tdia::test {

template <class Records>
class GetAnswers {
  public:
    GetAnswers() = default;
    GetAnswers(const GetAnswers&) = delete;
    GetAnswers& operator=(const GetAnswers&) = delete;

    // Following Gets answer these records.
    void Answer(Records records) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_records = std::move(records);
        m_mode = Mode::kRecords;
    }
    void NeverAnswer() { Set(Mode::kNever); }
    void Fail() { Set(Mode::kFail); }

    // The handler of the field's Get; throws when the Gets fail.
    qm::com::Future<Records> operator()() {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_gets;
        m_arrived.notify_all();
        switch (m_mode) {
            case Mode::kRecords:
                return qm::com::MakeReadyFuture(m_records);
            case Mode::kNever:
                m_unanswered.emplace_back();
                return m_unanswered.back().get_future();
            case Mode::kFail:
                break;
        }
        throw std::runtime_error("the field cannot be read now");
    }

    // Waits until this many Gets have arrived; false when they did not come.
    bool WaitForGets(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_arrived.wait_for(lock, std::chrono::seconds{10}, [&] { return m_gets >= count; });
    }
    std::size_t Gets() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_gets;
    }

    // Fails the Gets left unanswered; call it once no client waits for them any more.
    void DropUnanswered() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_unanswered.clear();
    }

  private:
    enum class Mode : std::uint8_t { kRecords, kNever, kFail };

    void Set(Mode mode) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_mode = mode;
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    Records m_records{};
    Mode m_mode{Mode::kRecords};
    std::size_t m_gets{0};
    std::vector<qm::com::Promise<Records>> m_unanswered;
};

}  // namespace tdia::test
