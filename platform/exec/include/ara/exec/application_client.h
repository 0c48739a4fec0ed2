// Execution-state reporting (ara::exec). The stand-in logs every report and passes the running
// and terminating states on to a service manager as readiness and stopping notifications.
#pragma once

#include <cstdint>

namespace ara::exec {

enum class ApplicationState : std::uint32_t {
    kRunning = 0,
    kTerminating = 1,
};

class ApplicationClient {
  public:
    ApplicationClient() noexcept;
    ~ApplicationClient();
    ApplicationClient(const ApplicationClient&) = delete;
    ApplicationClient& operator=(const ApplicationClient&) = delete;

    void ReportApplicationState(ApplicationState state) noexcept;
};

}  // namespace ara::exec
