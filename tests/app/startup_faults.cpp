// The process tests' start-up probe: with TDIA_TEST_FAULT="<step>:<kind>" main's start-up throws
// at that step (kind system_error, invalid_argument or integer); with TDIA_TEST_RAISE=
// "<step>:<signal>" the process sends itself that signal there. Linked only into the test build
// of the application.
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/startup_probe.hpp"

namespace tavri::app {

namespace {

// The part after the colon when the setting names this step, else an empty string.
std::string ActionAt(const char* setting, int step) {
    const char* value = std::getenv(setting);
    if (value == nullptr) {
        return {};
    }
    const std::string text{value};
    const auto colon = text.find(':');
    if (colon == std::string::npos || text.substr(0, colon) != std::to_string(step)) {
        return {};
    }
    return text.substr(colon + 1);
}

}  // namespace

void StartupProbe(int step) {
    const auto signal = ActionAt("TDIA_TEST_RAISE", step);
    if (!signal.empty()) {
        std::raise(std::stoi(signal));
    }
    const auto fault = ActionAt("TDIA_TEST_FAULT", step);
    if (fault == "system_error") {
        throw std::system_error(std::make_error_code(std::errc::io_error), "test fault");
    }
    if (fault == "invalid_argument") {
        throw std::invalid_argument("test fault");
    }
    if (fault == "integer") {
        throw 42;
    }
}

}  // namespace tavri::app
