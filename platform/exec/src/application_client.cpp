#include "ara/exec/application_client.h"

#include "ara/log/logging.h"
#include "platform/service_manager.h"

namespace ara::exec {

ApplicationClient::ApplicationClient() noexcept = default;
ApplicationClient::~ApplicationClient() = default;

void ApplicationClient::ReportApplicationState(ApplicationState state) noexcept {
    switch (state) {
        case ApplicationState::kRunning:
            ara::log::LogDebug() << "ApplicationClient: state reported:"
                                 << "kRunning";
            platform::NotifyServiceManager("READY=1");
            return;
        case ApplicationState::kTerminating:
            ara::log::LogDebug() << "ApplicationClient: state reported:"
                                 << "kTerminating";
            platform::NotifyServiceManager("STOPPING=1");
            return;
    }
    ara::log::LogWarn() << "ApplicationClient: unknown state reported:"
                        << static_cast<std::uint32_t>(state);
}

}  // namespace ara::exec
