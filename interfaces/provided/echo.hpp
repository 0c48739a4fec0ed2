// Lines that provided services both print and log.
#pragma once

#include <iostream>
#include <string>

#include "ara/log/logging.h"

namespace tavri::diag {

// Writes the text and a newline to standard output and flushes it, then logs the text at info
// level in the default context. Text and newline go out in one write so that lines of
// concurrent handlers stay whole.
inline void EchoLine(const std::string& text) {
    std::cout << (text + '\n') << std::flush;
    ara::log::LogInfo() << text;
}

// The name of an interface's hand-written implementation: the interface name without its
// namespace, followed by "_impl".
inline std::string ImplementationName(const char* serviceId) {
    const std::string name{serviceId};
    const auto separator = name.rfind("::");
    return (separator == std::string::npos ? name : name.substr(separator + 2)) + "_impl";
}

}  // namespace tavri::diag
