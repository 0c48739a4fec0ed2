// The data identifiers that ask the package manager, with the package manager in another process
// (`tdia-peer play`): 0xF1AF makes a proxy of its own for every Read, and many Reads leave nothing
// held for the proxies that went.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package_management_support.hpp"
#include "px/com/binding/testing.h"
#include "px/com/someip/message.h"
#include "services/standard_application_software_identification.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tdia::test;
using px::com::binding::testing::CountHeldClients;
using F1af =
    zul::services::diag::d_f1af::DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
using Impl = zul::services::diag::d_f1af::
    DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl;

// The platform's cluster lists its container with version 1.2.3; the others list nothing.
constexpr const char* kScenario = R"({ "services": [ { "service": "PackageManagement",
  "methods": { "GetExecutables": [ { "when": { "clusterName": "Tolvane" },
    "output": [ [ { "name": "tolvane-container", "version": "1.2.3" } ] ] } ] } } ] })";

// The runtime directory is named before this process's runtime starts.
std::string UseComDirectory(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    ::setenv("TDIA_COM_DIR", path.c_str(), 1);
    return path;
}

class PackageManagerProcessTest : public ::testing::Test {
  protected:
    // The player offers the package manager; false when this process has not found it in time.
    bool StartPlayer() {
        m_player = std::make_unique<ChildProcess>(
            TDIA_PEER_BINARY,
            std::map<std::string, std::string>{{"TDIA_COM_DIR", m_comDir},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", "warn"}},
            std::vector<std::string>{"play", m_dir.Write("scenario.json", kScenario)});
        return m_player->WaitForStdout("playing in " + m_comDir, 20s) && WaitUntil([] {
                   return !tavri::diag::packagemanagement::PackageManagementProxy::FindService(
                               qm::com::runtime::Instance_id{"*"})
                               .empty();
               });
    }

    TempDir m_dir;
    const std::string m_comDir{UseComDirectory(m_dir.Path() + "/com")};
    StoreDirectory m_store;
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    tavri::tools::PeerWaits m_waits;
    std::unique_ptr<ChildProcess> m_player;
};

TEST_F(PackageManagerProcessTest, ManyReadsOfF1afLeaveNothingHeldForTheirProxies) {
    ASSERT_TRUE(StartPlayer()) << m_player->Stdout() << m_player->Stderr();
    Impl service{m_reader, m_waits, 10s};
    StopWaitsFirst stopWaits{m_waits};
    service.OfferService();
    // The siblings' modules without a version, the platform's four with 1.2.3.
    const Bytes answer{0x00, 0x33, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00, 0x01,
                       0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00,
                       0x35, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00, 0x36, 0x00, 0x01, 0x01,
                       0x02, 0x03, 0x00, 0x1D, 0x00, 0x01, 0x01, 0x02, 0x03};

    constexpr int kReads = 1000;
    for (int read = 0; read < kReads; ++read) {
        ASSERT_EQ(ReadRaw<F1af>(), (RawReply{px::com::someip::reply_code::kOk, WithLength(answer)}))
            << "read " << read;
    }
    // The port of the last Read may outlive it for a moment, held by the thread that brought its
    // last reply.
    EXPECT_TRUE(WaitUntil([] {
        const auto held = CountHeldClients();
        return held.localClients == 0 && held.endpointUsers == 0;
    })) << CountHeldClients().localClients
        << " " << CountHeldClients().endpointUsers;
}

}  // namespace
