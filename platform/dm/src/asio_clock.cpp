#include "asio_clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>

namespace tdia::dm {

namespace {

class SteadyTimer final : public Timer {
  public:
    explicit SteadyTimer(boost::asio::io_context& io) : m_state{std::make_shared<State>(io)} {}
    ~SteadyTimer() override { Cancel(); }
    SteadyTimer(const SteadyTimer&) = delete;
    SteadyTimer& operator=(const SteadyTimer&) = delete;

    void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
        const auto start = ++m_state->starts;
        m_state->timer.expires_after(after);
        // A wait that has already completed cannot be cancelled in asio: the count of starts
        // tells its handler that it is out of date.
        m_state->timer.async_wait([weak = std::weak_ptr<State>{m_state}, start,
                                   fire = std::move(fire)](const boost::system::error_code& error) {
            const auto state = weak.lock();
            if (!error && state && state->starts == start) {
                fire();
            }
        });
    }

    void Cancel() override {
        ++m_state->starts;
        m_state->timer.cancel();
    }

  private:
    struct State {
        explicit State(boost::asio::io_context& io) : timer{io} {}
        boost::asio::steady_timer timer;
        std::uint64_t starts{0};
    };
    std::shared_ptr<State> m_state;
};

class SteadyClockOf final : public Clock {
  public:
    explicit SteadyClockOf(boost::asio::io_context& io) : m_io{io} {}
    std::unique_ptr<Timer> MakeTimer() override { return std::make_unique<SteadyTimer>(m_io); }

  private:
    boost::asio::io_context& m_io;
};

}  // namespace

std::unique_ptr<Clock> SteadyClock(boost::asio::io_context& io) {
    return std::make_unique<SteadyClockOf>(io);
}

}  // namespace tdia::dm
