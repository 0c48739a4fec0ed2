// In-memory capture of log messages, for tests of the platform stand-in and of the system.
//
// While a LogCapture exists every message of every level and context is recorded, whatever the
// DLT and console filters say. Only one capture may exist at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ara/log/logging.h"

namespace ara::log {

struct CapturedMessage {
    LogLevel level;
    std::string context;
    std::vector<Argument> arguments;

    // The arguments as text, joined by one blank the way a DLT viewer shows them.
    std::string Text() const;
};

// The text of one argument: strings as they are, numbers in decimal, booleans as true/false.
std::string ToText(const Argument& argument);

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedMessage> Messages() const;
    void Clear();

    // Waits until a captured message satisfies the predicate; false on time-out.
    bool WaitFor(const std::function<bool(const CapturedMessage&)>& predicate,
                 std::chrono::milliseconds timeout) const;
};

// The identifier under which messages of the default context are recorded and sent.
inline constexpr const char* kDefaultContextId = "DFLT";

}  // namespace ara::log
