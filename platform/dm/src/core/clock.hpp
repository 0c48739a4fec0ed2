// The Diagnostic Manager's timers behind one seam: the protocols' time limits run on a clock that
// a test can replace with one it drives itself. Every timer fires on the Diagnostic Manager's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tdia::dm {

// One timer. Started again, it forgets the earlier start; fire runs only for the last start that
// was neither cancelled nor started again, and never after the timer has gone. fire may start,
// cancel or destroy its timer.
class Timer {
  public:
    virtual ~Timer() = default;
    virtual void Start(std::chrono::milliseconds after, std::function<void()> fire) = 0;
    virtual void Cancel() = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::unique_ptr<Timer> MakeTimer() = 0;
};

}  // namespace tdia::dm
