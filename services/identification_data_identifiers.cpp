/*
 * Logs at info level the line that follows a successful Read, naming the key read.
 */
#include "services/identification_data_identifiers.hpp"

#include "ara/log/logging.h"

namespace zul::services::diag::detail {

void LogReadSuccess(const tavri::diag::ServiceLines& lines, const std::string& key) {
    ara::log::LogInfo() << lines.Text("Read: " + key + " were read successfully.");
}

}  // namespace zul::services::diag::detail
