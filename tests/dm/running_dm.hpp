// The Diagnostic Manager of a test: its server on a loop of its own, on a port the system chooses
// on 127.0.0.1, calling the services of the test's process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "app_link.hpp"
#include "config.hpp"
#include "server.hpp"

namespace tdia::test {

class RunningDm {
  public:
    explicit RunningDm(tdia::dm::Config config)
        : m_poster{std::make_shared<tdia::dm::Poster>(
              [this](std::function<void()> task) { boost::asio::post(m_io, std::move(task)); })},
          m_app{m_poster},
          m_server{m_io, std::move(config), m_app} {
        m_server.Start("127.0.0.1", 0);
        m_port = m_server.Port();
        m_thread = std::thread{[this] { m_io.run(); }};
    }
    ~RunningDm() { Stop(); }
    RunningDm(const RunningDm&) = delete;
    RunningDm& operator=(const RunningDm&) = delete;

    // Stops as tdia-dm does on a signal, on its own loop, and waits until the loop has ended.
    void Stop() {
        if (!m_thread.joinable()) {
            return;
        }
        boost::asio::post(m_io, [this] {
            m_server.Stop();
            m_app.Stop();
            m_poster->Close();
            m_io.stop();
        });
        m_thread.join();
    }

    std::uint16_t Port() const { return m_port; }

  private:
    boost::asio::io_context m_io{1};
    std::shared_ptr<tdia::dm::Poster> m_poster;
    tdia::dm::AppLink m_app;
    tdia::dm::Server m_server;
    std::uint16_t m_port{};
    std::thread m_thread;
};

}  // namespace tdia::test
