// tdia-dm-peers: the vehicle and platform services that tests of the Diagnostic Manager need
// beside the application, in a process of their own: the immobilizer with a VIN, a package
// manager that holds each answer for a while, the data-distribution service, update coordination
// and the programming pre-condition service. It prints "ready" once they are offered, then reads
// commands from standard input, one a line, and answers each with "ok":
//   production 0|1     the production-mode record of 0x04FE (namespace 1) off or on
//   obd 0|1            the OBD driving cycle's initially-set flag
//   precondition N     the programming pre-condition service's status
//   velocity N         the chassis service's logical velocity (offered from the first of these)
//   comalive 0|1       waits until the state manager's last communication-alive call is a
//                      release (0) or a request (1); "failed" instead of "ok" when none comes
// It ends at the end of its input.
//   tdia-dm-peers [--vin TEXT] [--late-ms N]
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "peer/com_alive.hpp"
#include "peer/data_distribution.hpp"
#include "peer/package_manager.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"

namespace {

using Clock = std::chrono::steady_clock;
using tdia::peer::PackageManager;

// Answers each call of the package manager late ms after it came.
void AnswerLate(PackageManager& manager, std::chrono::milliseconds late,
                const std::atomic<bool>& running) {
    std::size_t seen = 0;
    Clock::time_point due{};
    bool holding = false;
    while (running) {
        const auto calls = manager.Calls(PackageManager::Call::kGetVersions) +
                           manager.Calls(PackageManager::Call::kGetExecutables);
        if (calls > seen) {
            seen = calls;
            if (!holding) {
                due = Clock::now() + late;
                holding = true;
            }
        }
        if (holding && Clock::now() >= due) {
            manager.ReleaseHeld();
            holding = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    manager.ReleaseHeld();
}

// Whether the last communication-alive call is a request (or a release), once it is.
bool LastComAlive(const tdia::peer::StateManagerComAlive& comAlive, bool request) {
    using Kind = tdia::peer::StateManagerComAlive::Call::Kind;
    const auto deadline = Clock::now() + std::chrono::seconds{30};
    while (Clock::now() < deadline) {
        const auto calls = comAlive.Calls();
        if (!calls.empty() && (calls.back().kind == Kind::kRequest) == request) {
            return true;
        }
        comAlive.WaitForCalls(calls.size() + 1, std::chrono::milliseconds{200});
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string vin = "WTD0DM00000000042";
    long lateMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option{argv[i]};
        if (option == "--vin") {
            vin = argv[i + 1];
        } else if (option == "--late-ms") {
            lateMs = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            std::cerr << "usage: tdia-dm-peers [--vin TEXT] [--late-ms N]\n";
            return 64;
        }
    }
    px::com::runtime::Component_singleton runtime{false, ""};
    int result = 0;
    {
        tdia::peer::Immobilizer immobilizer;
        immobilizer.SetVin(vin);
        tdia::peer::DataDistribution dataDistribution;
        tdia::peer::UpdateCoordination updateCoordination;
        updateCoordination.SetObdDrivingCycleInitiallySet(0);
        tdia::peer::ProgrammingPreCondition precondition{0};
        tdia::peer::StateManagerComAlive comAlive;
        // Not there until a test gives a velocity: with no chassis the velocity does not hold
        // anything back.
        std::optional<tdia::peer::Chassis> chassis;
        PackageManager packageManager;
        // One executable of the example store's list, in an installed cluster.
        packageManager.SetClusters(
            {{"Diagnosis",
              "1.0.0",
              {PackageManager::Executable("Sarvik__OKAN1_Diagnosis_Exe", "1.2.3")}}});
        std::atomic<bool> running{true};
        std::thread late;
        if (lateMs > 0) {
            packageManager.SetAnswers(PackageManager::Answers::kHold);
            late = std::thread{AnswerLate, std::ref(packageManager),
                               std::chrono::milliseconds{lateMs}, std::cref(running)};
        }
        std::cout << "ready" << std::endl;
        std::uint64_t hash = 0;
        std::string command;
        int value = 0;
        while (std::cin >> command >> value) {
            if (command == "production") {
                dataDistribution.SetValue(
                    0x04FE, {0x00, value != 0 ? std::uint8_t{0x10} : std::uint8_t{0x00}, 0x00});
                dataDistribution.SetHashes({{1, ++hash}});
            } else if (command == "obd") {
                updateCoordination.SetObdDrivingCycleInitiallySet(static_cast<std::uint8_t>(value));
            } else if (command == "comalive") {
                if (!LastComAlive(comAlive, value != 0)) {
                    std::cout << "failed" << std::endl;
                    continue;
                }
            } else if (command == "velocity") {
                if (!chassis) {
                    chassis.emplace();
                }
                chassis->SetLogicalVelocity(static_cast<std::uint32_t>(value));
            } else if (command == "precondition") {
                precondition.SetStatus(static_cast<std::uint8_t>(value));
            } else {
                std::cerr << "unknown command " << command << "\n";
                result = 64;
                break;
            }
            std::cout << "ok" << std::endl;
        }
        running = false;
        if (late.joinable()) {
            late.join();
        }
    }
    return result;
}
