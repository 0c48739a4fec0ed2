// The sides of a test on the vehicle network (support/vehicle_network.hpp): the other ECU, as this
// test program started again with "--ecu" in the ECU's namespace, the application, and this
// process's own runtime in a namespace; each with a deployment file. Also the bytes of the
// immobilizer's VIN as both transports carry them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "px/com/runtime/component_singleton.h"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace tdia::test {

// The other ECU, once it has printed "ready"; throws when it does not.
inline std::unique_ptr<ChildProcess> StartEcuProcess(const NetworkNamespace& space,
                                                     const std::string& deploymentFile) {
    NetworkNamespace::Scope inside{space};
    auto ecu = std::make_unique<ChildProcess>(
        "/proc/self/exe",
        std::map<std::string, std::string>{{"TDIA_COM_DEPLOYMENT", deploymentFile},
                                           {"TDIA_COM_DIR", "off"},
                                           {"TDIA_LOG_CONSOLE", "warn"}},
        std::vector<std::string>{"--ecu"});
    if (!ecu->WaitForStdout("ready", std::chrono::seconds{20})) {
        throw std::runtime_error("the simulated ECU did not start: " + ecu->Stderr());
    }
    return ecu;
}

// Removes, when it goes, what the SOME/IP stack of a process killed outright leaves in /tmp for
// its local network `name`: its lock file and its sockets ("<name>.lck", "<name>-<client>").
class StackFilesRemoved {
  public:
    explicit StackFilesRemoved(std::string name) : m_name{std::move(name)} {}
    StackFilesRemoved(const StackFilesRemoved&) = delete;
    StackFilesRemoved& operator=(const StackFilesRemoved&) = delete;
    ~StackFilesRemoved() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator{"/tmp", ignored}) {
            const std::string file = entry.path().filename().string();
            if (file == m_name + ".lck" || file.rfind(m_name + "-", 0) == 0) {
                fs::remove(entry.path(), ignored);
            }
        }
    }

  private:
    const std::string m_name;
};

// The application (binary) in the namespace with the deployment and the store, its runtime
// directory and DLT pipe below the work directory, and the extra settings given.
inline std::unique_ptr<ChildProcess> StartApplicationIn(
    const NetworkNamespace& space, const std::string& binary, const std::string& deploymentFile,
    const std::string& storeDirectory, const std::string& workDirectory,
    const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> settings{{"TDIA_PER_DIR", storeDirectory},
                                                {"TDIA_COM_DIR", workDirectory + "/com"},
                                                {"TDIA_COM_DEPLOYMENT", deploymentFile},
                                                {"DLT_PIPE_DIR", workDirectory},
                                                {"TDIA_LOG_CONSOLE", "error"}};
    for (const auto& setting : extra) {
        settings[setting.first] = setting.second;
    }
    NetworkNamespace::Scope inside{space};
    return std::make_unique<ChildProcess>(binary, settings);
}

// This process's runtime, its network binding in the namespace.
inline std::unique_ptr<px::com::runtime::Component_singleton> StartRuntimeIn(
    const NetworkNamespace& space, const std::string& deploymentFile) {
    ::setenv("TDIA_COM_DEPLOYMENT", deploymentFile.c_str(), 1);
    NetworkNamespace::Scope inside{space};
    auto runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
    ::unsetenv("TDIA_COM_DEPLOYMENT");
    return runtime;
}

// The immobilizer's field "info" holding one element 1 with the VIN: the vector's length, then
// the record (its length, then element 1 with tag 0x2000 and the VIN with tag 0x7005 and its
// length).
inline std::vector<std::uint8_t> InfoWithVin(const std::string& vin) {
    std::vector<std::uint8_t> record{0x20, 0x00, 0x00, 0x00,
                                     0x00, 0x01, 0x70, 0x05,
                                     0x00, 0x00, 0x00, static_cast<std::uint8_t>(vin.size())};
    record.insert(record.end(), vin.begin(), vin.end());
    std::vector<std::uint8_t> bytes{0x00, 0x00, 0x00, static_cast<std::uint8_t>(record.size() + 4),
                                    0x00, 0x00, 0x00, static_cast<std::uint8_t>(record.size())};
    bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

}  // namespace tdia::test
