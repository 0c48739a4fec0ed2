// The runtime between processes, as its tests set it up: a runtime directory of the test's own,
// peer processes that offer Calculator instances, and this process's runtime started when the
// test wants it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ara/log/capture.h"
#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"
#include "support/found_lists.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace tdia::test {

// How often `what` occurs in the text.
inline int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class CrossProcessTest : public ::testing::Test {
  protected:
    using CalculatorProxy = comtest::proxy::CalculatorProxy;

    CrossProcessTest() : m_comDir{m_dir.Path() + "/com"} {
        ::setenv("TDIA_COM_DIR", m_comDir.c_str(), 1);
    }
    ~CrossProcessTest() override {
        m_peer.reset();
        if (m_handle) {
            CalculatorProxy::StopFindService(*m_handle);
        }
    }

    void StartRuntime() {
        m_runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
    }

    std::unique_ptr<ChildProcess> StartPeer(std::map<std::string, std::string> environment = {}) {
        environment.emplace("TDIA_COM_DIR", m_comDir);
        environment.emplace("TDIA_LOG_CONSOLE", "warn");
        return std::make_unique<ChildProcess>(TDIA_COM_PEER, std::move(environment));
    }

    std::string SocketOf(const ChildProcess& peer) const {
        return m_comDir + "/" + std::to_string(peer.Pid()) + ".sock";
    }

    void Search() {
        m_handle = std::make_unique<px::com::Find_service_handle>(CalculatorProxy::StartFindService(
            [this](px::com::ServiceHandleContainer handles) { m_lists.Add(handles); },
            qm::com::runtime::Instance_id{"*"}));
    }

    std::unique_ptr<CalculatorProxy> Connect(const std::string& instance) {
        const auto handles = CalculatorProxy::FindService(qm::com::runtime::Instance_id{instance});
        return handles.empty() ? nullptr : std::make_unique<CalculatorProxy>(handles.front());
    }

    // A proxy of the instance once this process's runtime has learnt of it.
    std::unique_ptr<CalculatorProxy> WaitAndConnect(const std::string& instance) {
        std::unique_ptr<CalculatorProxy> proxy;
        WaitUntil([&] {
            proxy = Connect(instance);
            return proxy != nullptr;
        });
        return proxy;
    }

    // This process's runtime, a peer process offering A (m_peer), and a proxy of A once this
    // process has learnt of it; null when the peer did not offer A.
    std::unique_ptr<CalculatorProxy> ConnectToAPeer(
        std::map<std::string, std::string> environment = {}) {
        StartRuntime();
        m_peer = StartPeer(std::move(environment));
        return m_peer->Command("offer A", "ok offer A") ? WaitAndConnect("A") : nullptr;
    }

    // A fresh client of the peer: this process's runtime, started now if it was not, finds the
    // instance and gets a call answered.
    void ExpectAFreshClientAnswered(const std::string& instance = "A") {
        if (!m_runtime) {
            StartRuntime();
        }
        const auto proxy = WaitAndConnect(instance);
        ASSERT_TRUE(proxy) << "the instance is not found";
        EXPECT_EQ(proxy->Add(20, 22).get().dataElement1, 42U);
    }

    TempDir m_dir;
    const std::string m_comDir;
    ara::log::LogCapture m_log;
    FoundLists m_lists;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
    std::unique_ptr<px::com::Find_service_handle> m_handle;
    std::unique_ptr<ChildProcess> m_peer;
};

}  // namespace tdia::test
