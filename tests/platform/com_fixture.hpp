// The runtime's tests: a calculator service whose Add answers as the test says, and the fixture
// that gives each test a runtime of its own and captures the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ara/log/capture.h"
#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"

namespace tdia::test {

class Calculator_impl : public comtest::skeleton::CalculatorSkeleton {
  public:
    using Behaviour = std::function<qm::com::Future<comtest::Calculator::Add::Output>(
        std::uint32_t, std::uint32_t)>;

    explicit Calculator_impl(const std::string& instance, Behaviour behaviour = {})
        : comtest::skeleton::CalculatorSkeleton{qm::com::runtime::Instance_id{instance},
                                                px::com::Method_call_processing_mode::kEvent},
          m_behaviour{std::move(behaviour)} {
        Level.Update(0);
        Names.Update({});
    }
    ~Calculator_impl() override { StopOfferService(); }

    qm::com::Future<comtest::Calculator::Add::Output> Add(std::uint32_t a,
                                                          std::uint32_t b) override {
        if (m_behaviour) {
            return m_behaviour(a, b);
        }
        qm::com::Promise<comtest::Calculator::Add::Output> promise;
        promise.set_value(comtest::Calculator::Add::Output{a + b});
        return promise.get_future();
    }

  private:
    Behaviour m_behaviour;
};

class ComTest : public ::testing::Test {
  protected:
    std::unique_ptr<comtest::proxy::CalculatorProxy> ConnectTo(const std::string& instance) {
        const auto handles =
            comtest::proxy::CalculatorProxy::FindService(qm::com::runtime::Instance_id{instance});
        if (handles.empty()) {
            return nullptr;
        }
        return std::make_unique<comtest::proxy::CalculatorProxy>(handles.front());
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

}  // namespace tdia::test
