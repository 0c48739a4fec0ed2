// The extension service offers its members in a fixed order and withdraws them all before they
// go, as the runtime sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>

#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "peer/package_manager.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "services/ecudiag_extension_service_impl.hpp"
#include "state/immobilizer_mgr.hpp"
#include "state/production_mode_mgr.hpp"
#include "support/com_support.hpp"
#include "support/process.hpp"
#include "support/provided_services.hpp"
#include "support/service_trace.hpp"

namespace {

using tavri::diag::ecudiag_extension_service::ecudiag_extension_service_impl;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class ExtensionServiceTest : public ::testing::Test {
  protected:
    ExtensionServiceTest() {
        m_store.Write("Sarvik_Kvs.json", R"({"PARTITION_NAME": "AO"})");
        ::setenv("TDIA_PER_DIR", m_store.Path().c_str(), 1);
        ::testing::internal::CaptureStdout();
        // Only what the extension service does counts, not the offer of the production-mode
        // monitor that is built before it.
        m_log.Clear();
    }
    // The services' echo is not looked at; the test's own failure reports, caught with it, are
    // shown.
    ~ExtensionServiceTest() override {
        const auto out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) {
            std::cerr << out;
        }
    }

    // The services the runtime saw offered ("offered") or withdrawn ("withdrawn"), in order.
    std::vector<std::string> Seen(const std::string& event) const {
        return tdia::test::ServicesSeen(m_log, event);
    }

    std::vector<std::string> ExtensionLines() const {
        std::vector<std::string> lines;
        for (const auto& message : m_log.Messages()) {
            if (message.context == "EXTN") {
                EXPECT_EQ(message.level, ara::log::LogLevel::kVerbose);
                lines.push_back(message.Text());
            }
        }
        return lines;
    }

    tdia::test::TempDir m_store;
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{true, ""};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    tavri::diag::ecudiag_datadistribution::Datadistribution_proxy_impl m_dataDistribution{m_reader};
    tavri::diag::ProductionModeMgr m_productionMode{m_dataDistribution};
    tavri::diag::ImmobilizerMgr m_immobilizer;
};

TEST_F(ExtensionServiceTest, OffersEveryMemberInOrderAndWithdrawsThemAllBeforeTheyGo) {
    {
        ecudiag_extension_service_impl extension{m_productionMode, m_immobilizer, m_reader};
        EXPECT_THAT(Seen("offered"), ElementsAreArray(tdia::test::kOfferOrder));
        for (const auto& service : tdia::test::kOfferOrder) {
            for (const auto& instance : tdia::test::InstancesOf(service)) {
                EXPECT_EQ(px::com::binding::Find(service, instance).size(), 1U)
                    << service << " " << instance;
            }
        }
        EXPECT_EQ(px::com::binding::Find(tdia::test::kDataRecordElements[0], "*").size(), 2U);
        EXPECT_TRUE(Seen("withdrawn").empty());
    }
    EXPECT_THAT(Seen("withdrawn"), ElementsAreArray(tdia::test::kWithdrawalOrder));
    EXPECT_EQ(ExtensionLines(),
              (std::vector<std::string>{"ECU_DIAG Extension services CONSTRUCTOR",
                                        "ecudiag_extension_service_impl start OfferServices ",
                                        "ecudiag_extension_service_impl start StopOfferServices ",
                                        "ECU_DIAG Extension services DESTRUCTOR"}));

    // Every member was withdrawn before the first one was destroyed.
    const auto messages = m_log.Messages();
    std::size_t lastWithdrawal = 0;
    std::size_t firstDestructor = messages.size();
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const auto text = messages[index].Text();
        if (text.find("\"withdrawn\"") != std::string::npos) {
            lastWithdrawal = index;
        }
        if (text.find(": DESTRUCTOR") != std::string::npos && index < firstDestructor) {
            firstDestructor = index;
        }
    }
    EXPECT_LT(lastWithdrawal, firstDestructor);

    // The services go before the two collaborators they use, the shared preconditions last of
    // all: the trackers' field wrappers say when they go.
    std::vector<std::string> destroyed;
    for (const auto& message : messages) {
        if (message.Text().find("DESTRUCTOR") != std::string::npos && !message.arguments.empty()) {
            destroyed.push_back(ara::log::ToText(message.arguments.front()));
        }
    }
    ASSERT_GE(destroyed.size(), 5U);
    EXPECT_THAT(std::vector<std::string>(destroyed.end() - 5, destroyed.end()),
                ElementsAreArray({"DataIdentifier_SWCLIdentification_impl: DESTRUCTOR",
                                  "ObdDrivingCycleProxy", "PowertrainProxyStatus",
                                  "PowertrainProxyDisplayValues", "ChassisProxy"}));
    EXPECT_THAT(destroyed, ::testing::Contains(
                               "RoutineService_CheckProgrammingPreconditions_impl: DESTRUCTOR"));
}

// A Read of 0xF1AF that waits for a package manager which does not answer: the service's going
// ends that wait at once, instead of the withdrawal waiting for the bound to pass.
TEST_F(ExtensionServiceTest, AReadWaitingForThePackageManagerIsEndedBeforeTheWithdrawal) {
    using F1af = zul::services::diag::d_f1af::
        DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
    using tdia::peer::PackageManager;
    PackageManager packageManager;
    packageManager.SetAnswers(PackageManager::Answers::kHold);
    auto extension =
        std::make_unique<ecudiag_extension_service_impl>(m_productionMode, m_immobilizer, m_reader);
    auto read =
        std::async(std::launch::async, [] { return tdia::test::CallMetaOnly<F1af, F1af::Read>(); });
    ASSERT_TRUE(packageManager.WaitForCalls(PackageManager::Call::kGetExecutables, 1));
    extension.reset();
    // The withdrawal fails the call on the caller's side; the handler's wait was ended by the
    // stop, not by its bound: only the stop writes this line.
    read.get();
    std::size_t stopped = 0;
    for (const auto& message : m_log.Messages()) {
        stopped += message.Text().find("Stopping: no longer waiting for PackageManagement") !=
                   std::string::npos;
    }
    EXPECT_EQ(stopped, 1U);
}

TEST_F(ExtensionServiceTest, AMemberThatCannotBeBuiltUndoesTheOthersAndOffersNothing) {
    // The security-access instance exists already, so that member cannot be built.
    auto taken =
        px::com::binding::ServerPort::Create("px::dm::securityaccess::SecurityAccess", "2", 0x30000,
                                             px::com::Method_call_processing_mode::kEvent);
    EXPECT_THROW((ecudiag_extension_service_impl{m_productionMode, m_immobilizer, m_reader}),
                 px::com::Invalid_argument_exception);
    EXPECT_TRUE(Seen("offered").empty());
    bool earlierMemberDestroyed = false;
    for (const auto& message : m_log.Messages()) {
        earlierMemberDestroyed |=
            message.Text() == "DataIdentifier_SWCLIdentification_impl: DESTRUCTOR";
    }
    EXPECT_TRUE(earlierMemberDestroyed);
}

}  // namespace
