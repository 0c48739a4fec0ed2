// How a simulated service answers the Get of one of its fields: with the records it last
// reported (until told otherwise), with other records, never (the call stays open until the
// answers go, or is answered late when the test says), or with a failure; it counts the Gets.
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

namespace tdia::peer {

template <class Records>
class GetAnswers {
  public:
    GetAnswers() = default;
    GetAnswers(const GetAnswers&) = delete;
    GetAnswers& operator=(const GetAnswers&) = delete;

    // How the following Gets are answered.
    void AnswerGetWithReported() { Set(Mode::kReported); }
    void AnswerGetWith(Records records) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_records = std::move(records);
        m_mode = Mode::kRecords;
    }
    void NeverAnswerGet() { Set(Mode::kNever); }
    void FailGet() { Set(Mode::kFail); }
    // Answers the Gets held so far, late, with the records reported now.
    void AnswerHeldGets() {
        std::vector<qm::com::Promise<Records>> held;
        Records records;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            held.swap(m_unanswered);
            records = m_reported;
        }
        for (auto& promise : held) {
            promise.set_value(records);
        }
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

  protected:
    ~GetAnswers() = default;

    // What the service reports now; Gets answer it while they follow the reports.
    void Reported(Records records) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_reported = std::move(records);
    }

    // The handler of the field's Get; throws when the Gets fail.
    qm::com::Future<Records> AnswerGet() {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_gets;
        m_arrived.notify_all();
        switch (m_mode) {
            case Mode::kReported:
                return qm::com::MakeReadyFuture(m_reported);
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

  private:
    enum class Mode : std::uint8_t { kReported, kRecords, kNever, kFail };

    void Set(Mode mode) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_mode = mode;
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    Records m_reported{};
    Records m_records{};
    Mode m_mode{Mode::kReported};
    std::size_t m_gets{0};
    // Gets left unanswered fail when the answers go, after the service that took them.
    std::vector<qm::com::Promise<Records>> m_unanswered;
};

}  // namespace tdia::peer
