// The extension service offers its members in a fixed order and withdraws them all before they
// go, as the runtime sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "services/ecudiag_extension_service_impl.hpp"
#include "support/process.hpp"

namespace {

using tavri::diag::ecudiag_extension_service::ecudiag_extension_service_impl;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The offer order, by service identifier (the instance is "2" for security access, else "1").
const std::vector<std::string> kOfferOrder = {
    "zul::services::diag::d_b03b::DataIdentifier_NetworkAddress",
    "zul::services::diag::d_f1b6::DataIdentifier_SystemIdentification",
    "zul::services::diag::d_b10a::DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion",
    "zul::services::diag::d_b109::DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion",
    "zul::services::diag::d_b108::DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId",
    "zul::services::diag::d_b107::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId",
    "zul::services::diag::d_b105::DataIdentifier_SomeipCounterInvalidSomeipMessages",
    "zul::services::diag::d_b104::DataIdentifier_SomeipCounterInvalidSomeipSdMessages",
    "zul::services::diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions",
    "zul::services::diag::d_b03f::DataIdentifier_TransportLayerSecurityCertificateVerificationFailed",
    "zul::services::diag::d_1110::DataIdentifier_TransportLayerSecurityExtensionForbidden",
    "zul::services::diag::d_b006::DataIdentifier_SecFilteredPacketsAboveLayer3",
    "zul::services::diag::d_b005::DataIdentifier_SecRxBytesEthernetPort",
    "zul::services::diag::d_b004::DataIdentifier_SecTxBytesEthernetPort",
    "zul::services::diag::d_b003::DataIdentifier_SecRxFramesEthernetPort",
    "zul::services::diag::d_b002::DataIdentifier_SecTxFramesEthernetPort",
    "zul::services::diag::d_b001::DataIdentifier_SecDroppedFramesEthernetPort",
    "zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString",
    "zul::services::diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType",
    "zul::services::diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName",
    "zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion",
    "zul::services::diag::d_01a7::DataIdentifier_SoftwareVendor",
    "zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions",
    "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
    "zul::services::diag::r_b11e::RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion",
    "zul::services::diag::r_b11d::RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion",
    "zul::services::diag::r_b11c::RoutineService_ResetCounterInvalidSomeipMessagesServiceId",
    "zul::services::diag::r_b11b::RoutineService_ResetCounterInvalidSomeipMessagesMethodId",
    "zul::services::diag::r_b11a::RoutineService_ResetCounterInvalidSomeipMessages",
    "zul::services::diag::r_b119::RoutineService_ResetCounterInvalidSomeipSdMessages",
    "zul::services::diag::r_b118::RoutineService_ResetCounterInvalidSomeipSdSubscriptions",
    "zul::services::diag::r_0f03::RoutineService_SecResetCounterFirewallAndEthernetPortStatistics",
    "px::dm::securityaccess::SecurityAccess",
};

class ExtensionServiceTest : public ::testing::Test {
protected:
    ExtensionServiceTest() {
        m_store.Write("Sarvik_Kvs.json", R"({"PARTITION_NAME": "AO"})");
        ::setenv("TDIA_PER_DIR", m_store.Path().c_str(), 1);
        ::testing::internal::CaptureStdout();
    }
    ~ExtensionServiceTest() override { ::testing::internal::GetCapturedStdout(); }

    // The services the runtime saw offered ("offered") or withdrawn ("withdrawn"), in order.
    std::vector<std::string> Seen(const std::string& event) const {
        std::vector<std::string> services;
        for (const auto& message : m_log.Messages()) {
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
};

TEST_F(ExtensionServiceTest, OffersEveryMemberInOrderAndWithdrawsThemAllBeforeTheyGo) {
    {
        ecudiag_extension_service_impl extension{m_reader};
        EXPECT_THAT(Seen("offered"), ElementsAreArray(kOfferOrder));
        for (const auto& service : kOfferOrder) {
            const auto instance =
                service == "px::dm::securityaccess::SecurityAccess" ? "2" : "1";
            EXPECT_EQ(px::com::binding::Find(service, instance).size(), 1U) << service;
        }
        EXPECT_TRUE(Seen("withdrawn").empty());
    }
    EXPECT_THAT(Seen("withdrawn"), ElementsAreArray(kOfferOrder));
    EXPECT_EQ(ExtensionLines(), (std::vector<std::string>{
                                    "ECU_DIAG Extension services CONSTRUCTOR",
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
}

TEST_F(ExtensionServiceTest, AMemberThatCannotBeBuiltUndoesTheOthersAndOffersNothing) {
    // The security-access instance exists already, so the last member cannot be built.
    auto taken = px::com::binding::ServerPort::Create("px::dm::securityaccess::SecurityAccess", "2",
                                                      0x30000,
                                                      px::com::Method_call_processing_mode::kEvent);
    EXPECT_THROW(ecudiag_extension_service_impl{m_reader}, px::com::Invalid_argument_exception);
    EXPECT_TRUE(Seen("offered").empty());
    bool earlierMemberDestroyed = false;
    for (const auto& message : m_log.Messages()) {
        earlierMemberDestroyed |=
            message.Text() == "DataIdentifier_SWCLIdentification_impl: DESTRUCTOR";
    }
    EXPECT_TRUE(earlierMemberDestroyed);
}

}  // namespace
