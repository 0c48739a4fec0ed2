// The tests of the field-access template: a real update-coordination service in a peer process,
// the owner's side that records every call of its callback and can hold one value's call at a
// gate, and wrappers started, connected, or waiting for a fetch that is never answered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/gate.hpp"
#include "support/log_lines.hpp"
#include "update_coordination_peer.hpp"

namespace tdia::test::proxy_field_wrapper {

using namespace std::chrono_literals;
using tdia::test::DiagnosticRecords;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using tdia::test::ObdReport;
using tdia::test::UpdateCoordinationPeer;

using Proxy = tdia::test::update_coordination::proxy::TavriUpdateCoordinationProxy;
using Wrapper = tavri::tools::ProxyFieldWrapper<
    Proxy,
    ara::com::internal::proxy::Field<
        tdia::test::update_coordination::TavriUpdateCoordination::diagnosticInformation>,
    &Proxy::diagnosticInformation, DiagnosticRecords>;
using Call = std::pair<bool, DiagnosticRecords>;

inline const std::string kName = "DiagnosticInformationProxy";
inline const LogLine kNoInstance =
    InfoLine({kName, "::serviceAvailabilityCallback: No service instance available!"});
inline const LogLine kInstance =
    InfoLine({kName, "::serviceAvailabilityCallback: Service instance available!"});
inline const LogLine kReceived = InfoLine({kName, ": RECEIVE HANDLER"});
inline const LogLine kCancelled = InfoLine({kName, "::UpdateField: Cancelled"});
inline const LogLine kTimeout =
    tdia::test::WarnLine({kName, "::UpdateField: Get failed (TIMEOUT) - no data collected"});

// The owner's side: every call of the callback, in order. A test may make the calls that bring
// one value wait at a gate once they are recorded.
class Owner {
  public:
    Wrapper::Callback Callback() {
        return [this](bool available, DiagnosticRecords& value) {
            bool hold = false;
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                m_calls.emplace_back(available, value);
                hold = available && m_held && value == *m_held;
            }
            m_changed.notify_all();
            if (hold) {
                m_gate.Wait();
            }
        };
    }
    void Hold(DiagnosticRecords value) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_held = std::move(value);
    }
    void Release() { m_gate.Open(); }

    // Waits until the callback has been called this many times.
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds bound = 10s) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, bound, [&] { return m_calls.size() >= count; });
    }
    // Waits until the latest call brought this value.
    bool WaitForLatest(const DiagnosticRecords& value) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, 10s, [&] {
            return !m_calls.empty() && m_calls.back() == Call{true, value};
        });
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::optional<DiagnosticRecords> m_held;
    tdia::test::Gate m_gate;
};

inline DiagnosticRecords ValueOf(Wrapper& wrapper) {
    DiagnosticRecords value;
    wrapper.GetFieldValue(value);
    return value;
}

class ProxyFieldWrapperTest : public ::testing::Test {
  protected:
    // A wrapper whose search runs, calling the owner back or not.
    std::unique_ptr<Wrapper> Start(bool withCallback = true) {
        auto wrapper = std::make_unique<Wrapper>(
            kName, withCallback ? m_owner.Callback() : Wrapper::Callback{});
        wrapper->init();
        return wrapper;
    }

    std::vector<LogLine> WrapperLines() const { return tdia::test::TypedLinesOf(m_log, kName); }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    Owner m_owner;
};

// A wrapper with callback, connected to a service that has reported the value 0 to it.
class ConnectedWrapperTest : public ProxyFieldWrapperTest {
  protected:
    void SetUp() override {
        m_peer.Offer();
        m_wrapper = Start();
        ASSERT_TRUE(m_owner.WaitForCalls(1));
    }

    UpdateCoordinationPeer m_peer{"1", ObdReport(0)};
    std::unique_ptr<Wrapper> m_wrapper;
};

// A connected wrapper without callback that has fetched the value 0 once; the next Gets are
// never answered.
class UnansweredFetchTest : public ProxyFieldWrapperTest {
  protected:
    void SetUp() override {
        m_peer.Offer();
        m_wrapper = Start(false);
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
        ASSERT_TRUE(m_wrapper->UpdateField());
        m_peer.NeverAnswerGet();
        m_log.Clear();
    }

    UpdateCoordinationPeer m_peer{"1", ObdReport(0)};
    std::unique_ptr<Wrapper> m_wrapper;
};

}  // namespace tdia::test::proxy_field_wrapper
