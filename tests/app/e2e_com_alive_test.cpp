// The real binary and the state manager's communication-alive interface, both played by this
// process across the cross-process transport together with the Diagnostic Manager's
// conversations: what the state manager is told, in which partitions, and a refused release
// that ends the application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "peer/com_alive.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::peer::StateManagerComAlive;
using tdia::test::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const auto kRequest = StateManagerComAlive::Request();
const auto kRelease = StateManagerComAlive::Release();

class ComAliveEndToEndTest : public ::testing::Test {
  protected:
    // The test's runtime meets the application in a directory of their own.
    static std::string UseComDirectory(const std::string& path) {
        ::setenv("TDIA_COM_DIR", path.c_str(), 1);
        return path;
    }

    std::unique_ptr<ChildProcess> StartApplication(const std::string& storeDir,
                                                   const std::string& consoleLevel) {
        return std::make_unique<ChildProcess>(
            TDIA_BINARY, std::map<std::string, std::string>{{"TDIA_PER_DIR", storeDir},
                                                            {"TDIA_COM_DIR", m_comDir},
                                                            {"DLT_PIPE_DIR", m_dir.Path()},
                                                            {"TDIA_LOG_CONSOLE", consoleLevel}});
    }

    // A store like the example one, in another partition.
    std::string StoreOfPartition(const std::string& partition) {
        std::ifstream example{std::string{TDIA_EXAMPLE_STORE_DIR} + "/Sarvik_Kvs.json"};
        std::stringstream content;
        content << example.rdbuf();
        const auto text =
            std::regex_replace(content.str(), std::regex{"\"PARTITION_NAME\": \"AO\""},
                               "\"PARTITION_NAME\": \"" + partition + "\"");
        m_dir.Write("store-" + partition + "/Sarvik_Kvs.json", text);
        return m_dir.Path() + "/store-" + partition;
    }

    tdia::test::TempDir m_dir;
    const std::string m_comDir{UseComDirectory(m_dir.Path() + "/com")};
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

TEST_F(ComAliveEndToEndTest, RequestedWhileTheConversationIsActiveAndReleasedWhenItEnds) {
    StateManagerComAlive stateManager;
    tdia::peer::DiagnosticConversation conversation{"1"};
    auto application = StartApplication(TDIA_EXAMPLE_STORE_DIR, "warn");
    // The application starts by releasing.
    ASSERT_THAT(stateManager.WaitForCalls(1), ElementsAre(kRelease)) << application->Stderr();

    conversation.SetActive(true);
    ASSERT_EQ(stateManager.WaitForCalls(2).size(), 2U) << application->Stderr();
    conversation.SetActive(false);
    ASSERT_EQ(stateManager.WaitForCalls(3).size(), 3U) << application->Stderr();
    conversation.SetActive(true);
    ASSERT_EQ(stateManager.WaitForCalls(4).size(), 4U) << application->Stderr();

    // Stopped while the conversation is active: a normal stop, and nothing more is sent.
    application->Signal(SIGTERM);
    ASSERT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    EXPECT_THAT(stateManager.Calls(), ElementsAre(kRelease, kRequest, kRelease, kRequest));
}

// The sender exists in every partition but the housekeeping one, also when the partition cannot
// be read.
struct PartitionCase {
    const char* name;
    const char* partition;  // empty: no store file at all
    bool sender;
};

void PrintTo(const PartitionCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ComAlivePartitionTest : public ComAliveEndToEndTest,
                              public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(ComAlivePartitionTest, TheSenderIsBuiltUnlessThePartitionIsHousekeeping) {
    StateManagerComAlive stateManager;
    const std::string partition = GetParam().partition;
    const auto store = partition.empty() ? m_dir.Path() + "/no-store" : StoreOfPartition(partition);
    auto application = StartApplication(store, "verbose");
    // The start-up checkpoint, then the first loop pass: start-up is over.
    ASSERT_TRUE(tdia::test::WaitUntil([&] {
        const auto log = application->Stderr();
        const std::string checkpoint = "SupervisionEntity: checkpoint reached";
        const auto first = log.find(checkpoint);
        return first != std::string::npos &&
               log.find(checkpoint, first + checkpoint.size()) != std::string::npos;
    })) << application->Stderr();
    if (GetParam().sender) {
        EXPECT_THAT(stateManager.WaitForCalls(1), ElementsAre(kRelease)) << application->Stderr();
    }

    application->Signal(SIGTERM);
    ASSERT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    if (GetParam().sender) {
        EXPECT_THAT(application->Stderr(), HasSubstr("verbose: SMFlagSender: CONSTRUCTOR"));
    } else {
        EXPECT_THAT(application->Stderr(), Not(HasSubstr("SMFlagSender")));
        EXPECT_THAT(stateManager.Calls(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Partitions, ComAlivePartitionTest,
                         ::testing::Values(PartitionCase{"Adaptive", "AO", true},
                                           PartitionCase{"Java", "JO", true},
                                           PartitionCase{"Housekeeping", "HK", false},
                                           PartitionCase{"NotReadable", "", true}),
                         [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ComAliveEndToEndTest, ARefusedReleaseEndsTheApplicationAbnormallyAfterItsFatalLine) {
    StateManagerComAlive stateManager;
    stateManager.AnswerWith(StateManagerComAlive::Answer::kFailure);
    auto application = StartApplication(TDIA_EXAMPLE_STORE_DIR, "warn");

    const auto status = application->WaitExit(10s);
    ASSERT_TRUE(status) << application->Stderr();
    EXPECT_TRUE(WIFSIGNALED(*status)) << "the application exited normally";
    if (WIFSIGNALED(*status)) {
        EXPECT_EQ(WTERMSIG(*status), SIGABRT);
    }
    EXPECT_THAT(stateManager.Calls(), ElementsAre(kRelease));
    EXPECT_THAT(application->Stderr(),
                HasSubstr("fatal: SMFlagSender: SM ReleaseComAlive call failed: the call failed "
                          "with reply code 128 ; Terminating Sarvik\n"));
    // It never reached its normal end.
    EXPECT_THAT(application->Stdout(), Not(HasSubstr("ending")));
}

}  // namespace
