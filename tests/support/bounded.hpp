// Test support: run what must not deadlock with a bound. A deadlocked thread cannot be taken
// back, so a run that outlives the bound ends the test process at once with a report, instead
// of leaving it hanging until the test driver's time-out.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tdia::test {

inline void FinishesOrAbort(const std::function<void()>& action, const char* what,
                            std::chrono::seconds bound = std::chrono::seconds{20}) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread runner{[&action, done] {
        action();
        done->set_value();
    }};
    if (finished.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld s: deadlock\n", what,
                     static_cast<long long>(bound.count()));
        std::abort();
    }
    runner.join();
}

}  // namespace tdia::test
