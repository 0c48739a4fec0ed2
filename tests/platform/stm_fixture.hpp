// State management's tests: a recorder of a component's callback calls, and the fixture that gives
// each test a runtime of its own and captures the log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ara/log/capture.h"
#include "ara/stm/component_client.h"
#include "px/com/runtime/component_singleton.h"

namespace tdia::test {

using State = std::pair<std::uint32_t, std::string>;

// What one callback call received.
struct Received {
    ara::stm::ComponentClient* client;
    std::uint32_t identifier;
    std::string state;
    std::thread::id thread;
};

// Records the calls of a component's callback; must outlive the client it is given to.
class Recorder {
  public:
    using Then = std::function<void(ara::stm::ComponentClient&, std::uint32_t, const std::string&)>;

    // The callback records the call, then does what follows.
    ara::stm::StateCallback Callback(Then then = {}) {
        return [this, then](ara::stm::ComponentClient& client, std::uint32_t identifier,
                            const std::string& state) {
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                m_received.push_back(
                    Received{&client, identifier, state, std::this_thread::get_id()});
            }
            m_changed.notify_all();
            if (then) {
                then(client, identifier, state);
            }
        };
    }
    // The callback confirms each state with 0, as the system does.
    ara::stm::StateCallback Confirming() {
        return Callback([](ara::stm::ComponentClient& client, std::uint32_t identifier,
                           const std::string& state) {
            EXPECT_TRUE(client.ConfirmComponentState(identifier, state, 0));
        });
    }

    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, std::chrono::seconds{5},
                                  [&] { return m_received.size() >= count; });
    }
    std::vector<Received> All() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_received;
    }
    std::vector<State> States() {
        std::vector<State> states;
        for (const auto& received : All()) {
            states.emplace_back(received.identifier, received.state);
        }
        return states;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
};

class ComponentClientTest : public ::testing::Test {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

}  // namespace tdia::test
