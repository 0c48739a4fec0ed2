// What the communication runtime traced of services (its records in the log context "PXCM"):
// offers, withdrawals and the like, in the order they happened.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ara/log/capture.h"

namespace tdia::test {

// The services of the trace records of this event ("offered", "withdrawn", "remote offer",
// "remote withdrawal", ...), in order.
inline std::vector<std::string> ServicesSeen(const ara::log::LogCapture& log,
                                             const std::string& event) {
    std::vector<std::string> services;
    for (const auto& message : log.Messages()) {
        if (message.context != "PXCM") {
            continue;
        }
        const auto record = nlohmann::json::parse(message.Text(), nullptr, false);
        if (record.is_object() && record.value("event", "") == event) {
            services.push_back(record.value("service", ""));
        }
    }
    return services;
}

}  // namespace tdia::test
