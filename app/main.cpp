// Process entry: logging, start-up in a fixed order, the supervised main loop and the teardown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include "access/datadistribution_proxy_impl.hpp"
#include "app/exception_handler.hpp"
#include "app/main_loop.hpp"
#include "app/startup_probe.hpp"
#include "app/stop_signal_watcher.hpp"
#include "ara/exec/application_client.h"
#include "ara/log/logging.h"
#include "ara/phm/supervision.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "config/software_identification.hpp"
#include "monitoring/kn_frames_mgr.hpp"
#include "px/com/runtime/component_singleton.h"
#include "services/ecudiag_extension_service_impl.hpp"
#include "state/clamp_control_mgr.hpp"
#include "state/immobilizer_mgr.hpp"
#include "state/prepare_for_shutdown.hpp"
#include "state/production_mode_mgr.hpp"
#include "state/rolling_mode_mgr.hpp"
#include "state/sm_flag_sender.hpp"

// Set once a stop signal has arrived; tested before every pass of the main loop.
std::atomic_bool time_to_quit{false};

namespace {

std::mutex quit_mutex;
std::condition_variable quit_cv;

const char* const kBuildTime = __TIME__;
const char* const kSupervisionName = "Sarvik";
constexpr std::uint16_t kSupervisedEntity = 2500;
constexpr std::uint16_t kCheckpoint = 2500;

}  // namespace

// Runs on the stop-signal watcher's thread for every SIGINT, SIGTERM or SIGHUP.
void sig_handler(int signal) {
    ara::log::LogInfo() << "Tavri Diagnosis Application received:" << strsignal(signal)
                        << "; application is going to be stopped";
    tavri::app::RequestStop(time_to_quit, quit_mutex, quit_cv);
}

int main() {
    using tavri::app::StartupProbe;
    namespace exception_handler = tavri::diag::exception_handler;

    // Before any thread exists, so that every thread started during start-up leaves the stop
    // signals to this one: one arriving before the watcher is installed waits for it and then
    // stops the application in order, like any other signal during start-up.
    tavri::app::BlockStopSignals();
    StartupProbe(1);

    ara::log::InitLogging("TDIA", "Tavri Diagnosis Application", ara::log::LogLevel::kInfo,
                          ara::log::LogMode::kRemote, "");
    ara::log::Logger& mainLogger = ara::log::CreateLogger("MAIN", "ECU_DIAG Main");
    ara::log::LogStream(ara::log::LogLevel::kInfo, mainLogger)
        << "Tavri Diagnosis Application  " << kBuildTime;
    std::cout << "Tavri Diagnosis application started " << kBuildTime << std::endl;

    tavri::app::StopSignalWatcher stopSignals{time_to_quit, sig_handler};
    try {
        // Exists before any proxy or skeleton and goes last.
        px::com::runtime::Component_singleton communication{false, ""};
        StartupProbe(5);

        ara::exec::ApplicationClient applicationClient;
        applicationClient.ReportApplicationState(ara::exec::ApplicationState::kRunning);
        StartupProbe(6);
        ara::log::LogStream(ara::log::LogLevel::kVerbose, mainLogger)
            << "ECU_DIAG - Tavri Diagnosis Application has started";

        stopSignals.Install();
        StartupProbe(8);

        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl reader;
        StartupProbe(9);

        // Its construction reads the partition for the first time.
        tavri::net::KnFramesMgr knFrames{reader};
        StartupProbe(10);
        tavri::prepare_for_shutdown::PrepareForShutdown prepareForShutdown{{knFrames}};
        StartupProbe(11);
        // Starts the sender thread in the partitions that send the frame; it is joined when
        // knFrames goes, after prepareForShutdown, so no state reaches a manager that is gone.
        knFrames.ActivateKnMessages();
        StartupProbe(12);

        tavri::tools::PrintSoftwareDetails(reader);
        StartupProbe(13);

        ara::phm::Phm_client phmClient{kSupervisionName};
        ara::phm::SupervisionEntity supervision{phmClient};
        supervision.CheckpointReached(kSupervisedEntity, kCheckpoint);
        StartupProbe(14);

        // An inconsistent DID mapping in the store throws here.
        tavri::diag::ecudiag_datadistribution::Datadistribution_proxy_impl dataDistribution{reader};
        StartupProbe(15);

        tavri::diag::ProductionModeMgr productionMode{dataDistribution};
        StartupProbe(16);

        tavri::diag::ImmobilizerMgr immobilizer;
        StartupProbe(17);

        // Every provided diagnostic service is offered once this returns.
        tavri::diag::ecudiag_extension_service::ecudiag_extension_service_impl extensionService{
            productionMode, immobilizer, reader};
        StartupProbe(18);

        const auto partition = tavri::tools::SoftwareIdentification::GetPartitionName(reader);

        // Only in the adaptive partition; goes before the extension service.
        std::unique_ptr<tavri::diag::RollingModeMgr> rollingMode;
        if (partition == tavri::tools::SoftwareIdentification::ADAPTIVE) {
            rollingMode = std::make_unique<tavri::diag::RollingModeMgr>();
        }
        StartupProbe(20);

        // In every partition; goes before the extension service.
        tavri::diag::ClampControlMgr clampControl;
        StartupProbe(21);

        // In every partition but the housekeeping one, also when the partition is not known;
        // built last, so it goes first.
        std::unique_ptr<tavri::sm::SMFlagSender> flagSender;
        if (partition != tavri::tools::SoftwareIdentification::HOUSEKEEPING) {
            flagSender = std::make_unique<tavri::sm::SMFlagSender>();
        }
        StartupProbe(22);

        tavri::app::RunMainLoop(time_to_quit, quit_mutex, quit_cv, std::chrono::seconds{1}, [&] {
            supervision.CheckpointReached(kSupervisedEntity, kCheckpoint);
        });

        applicationClient.ReportApplicationState(ara::exec::ApplicationState::kTerminating);
        // Leaving this block destroys every component in reverse order of construction.
    } catch (const std::system_error& e) {
        exception_handler::printException(e, "System Error in Tavri Diagnosis application: ");
        return 1;
    } catch (const std::exception& e) {
        exception_handler::printException(e, "Exception in Tavri Diagnosis application: ");
        return 2;
    } catch (...) {
        exception_handler::printException("Exception in Tavri Diagnosis application: ");
        return 3;
    }

    std::cout << "Tavri Diagnosis application ending " << kBuildTime << std::endl;
    ara::log::LogStream(ara::log::LogLevel::kVerbose, mainLogger)
        << "Tavri Diagnosis application ending " << kBuildTime;
    return 0;
}
