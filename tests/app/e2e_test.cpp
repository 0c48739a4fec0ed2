// The real binary as the ECU runs it, seen from other processes: a Diagnostic Manager that finds
// and reads its services, the vehicle services it follows, and a process of another user that
// must not reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "ara/log/capture.h"
#include "peer/data_distribution.hpp"
#include "peer/diagnostic_monitors.hpp"
#include "peer/package_manager.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/dm/data_element_uint8/DataElement_uint8.h"
#include "px/dm/data_element_vector_uint8/DataElement_vector_uint8.h"
#include "px/dm/doip/VINInformation.h"
#include "px/dm/servicevalidation/ServiceValidation.h"
#include "support/com_support.hpp"
#include "support/process.hpp"
#include "support/provided_services.hpp"
#include "support/service_trace.hpp"
#include "support/wait.hpp"
#include "zul/services/diag/d_019c/DataIdentifier_StatusProductionmode.h"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"
#include "zul/services/diag/d_01af/DataIdentifier_SoftwareCompositionListIdentification.h"
#include "zul/services/diag/d_0261/DataIdentifier_OBDDrivingCycleSetOnce.h"
#include "zul/services/diag/d_0441/DataIdentifier_SoftwareCompositionListNr.h"
#include "zul/services/diag/d_0448/DataIdentifier_ProgrammingPreconditions.h"
#include "zul/services/diag/d_b103/DataIdentifier_SomeipCounterInvalidSomeipSubscriptions.h"
#include "zul/services/diag/d_f190/DataIdentifier_VehicleIdentificationNumber.h"
#include "zul/services/diag/d_f197/DataIdentifier_ZUSystemNameOrEngineType.h"
#include "zul/services/diag/d_f1af/DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/diag/d_f1b6/DataIdentifier_SystemIdentification.h"
#include "zul/services/diag/r_0203/RoutineService_CheckProgrammingPreconditions.h"

namespace {

using namespace std::chrono_literals;
using tdia::test::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

// The answer of data identifier 0xF1B4 from the example store: the bytes 1 to 26.
Bytes ExampleTechnicalSpecificationsVersion() {
    Bytes bytes(26);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>(index + 1);
    }
    return bytes;
}

// The low four bytes of the numbers of the example store's adaptive executables, in the order
// 0x0441 answers them.
const std::vector<Bytes> kExampleNumbers{{0x01, 0x23, 0x45, 0x67}, {0x02, 0x34, 0x56, 0x78},
                                         {0x03, 0x45, 0x67, 0x89}, {0x04, 0x56, 0x78, 0x9A},
                                         {0x05, 0x67, 0x89, 0xAB}, {0x06, 0x78, 0x9A, 0xBC},
                                         {0x07, 0x89, 0xAB, 0xCD}};

// 0x0441 from the example store's list: the seven adaptive executables' numbers, each behind its
// length (a short one preceded by zeros), then eight zero slots.
Bytes ExampleNumbers() {
    Bytes d0441;
    for (const Bytes& number : kExampleNumbers) {
        d0441.insert(d0441.end(), {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00});
        d0441.insert(d0441.end(), number.begin(), number.end());
    }
    d0441.insert(d0441.end(), {0x00, 0x00, 0x00, 0x40});
    d0441.resize(d0441.size() + 64, 0x00);
    return d0441;
}

// The DTC monitors that the application offers itself: the production-mode monitor before the
// extension's services, in the example store's adaptive partition the rolling-mode monitor
// after them.
const std::string kMonitor = "px::dm::dem::DiagnosticMonitor";

std::vector<std::string> ApplicationOffers() {
    return tdia::test::Joined({kMonitor}, tdia::test::kOfferOrder, kMonitor);
}

// The rolling-mode monitor goes before the extension's services, the production-mode monitor
// after them and after whatever else the application built in between.
std::vector<std::string> ApplicationWithdrawals(const std::vector<std::string>& inBetween = {}) {
    auto withdrawals = tdia::test::Joined({kMonitor}, tdia::test::kWithdrawalOrder, kMonitor);
    withdrawals.insert(withdrawals.end() - 1, inBetween.begin(), inBetween.end());
    return withdrawals;
}

class EndToEndTest : public ::testing::Test {
  protected:
    // The test's runtime meets the application in a directory of their own.
    static std::string UseComDirectory(const std::string& path) {
        ::setenv("TDIA_COM_DIR", path.c_str(), 1);
        return path;
    }

    std::unique_ptr<ChildProcess> StartApplication() {
        return std::make_unique<ChildProcess>(
            TDIA_BINARY,
            std::map<std::string, std::string>{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                               {"TDIA_COM_DIR", m_comDir},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", "warn"}});
    }

    bool WaitForOffers(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (tdia::test::ServicesSeen(m_log, "remote offer").size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    tdia::test::TempDir m_dir;
    const std::string m_comDir{UseComDirectory(m_dir.Path() + "/com")};
    ara::log::LogCapture m_log;
    // Traced, so that the order in which offers arrive can be read back.
    px::com::runtime::Component_singleton m_runtime{true, ""};
};

TEST_F(EndToEndTest, TheApplicationOffersAnswersAndWithdrawsAsInProcess) {
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();
    EXPECT_THAT(tdia::test::ServicesSeen(m_log, "remote offer"),
                ::testing::ElementsAreArray(ApplicationOffers()));

    namespace diag = zul::services::diag;
    struct Expected {
        std::string service;
        std::uint32_t word;
        std::uint16_t method;
        Bytes payload;
    };
    const Bytes f1b4 = ExampleTechnicalSpecificationsVersion();
    Bytes f197{0x00, 0x00, 0x00, 0x0D};
    for (const char c : std::string{"TDIA-DIAG-001"}) {
        f197.push_back(static_cast<std::uint8_t>(c));
    }
    const Bytes d0441 = ExampleNumbers();
    const std::vector<Expected> reads = {
        {diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion::service_id, 0x20000, 1, f1b4},
        {diag::d_01a6::DataIdentifier_SWCLIdentification::service_id,
         0x20000,
         1,
         {0x01, 0x00, 0x2A, 0x00, 0x03}},
        {diag::d_f1b6::DataIdentifier_SystemIdentification::service_id,
         0x20000,
         1,
         {0x00, 0x12, 0x00, 0x34}},
        {diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType::service_id, 0x20000, 1, f197},
        {diag::d_0448::DataIdentifier_ProgrammingPreconditions::service_id,
         0x20000,
         1,
         {0x00, 0x00, 0x00, 0x00, 0x00}},
        {diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions::service_id,
         0x20000,
         1,
         {0x00, 0x00}},
        {diag::d_0441::DataIdentifier_SoftwareCompositionListNr::service_id, 0x20000, 1, d0441},
    };
    for (const auto& read : reads) {
        const auto offers = px::com::binding::Find(read.service, "1");
        ASSERT_EQ(offers.size(), 1U) << read.service;
        const px::com::Handle_type handle{read.service, qm::com::runtime::Instance_id{"1"},
                                          offers.front().endpoint};
        const auto reply =
            tdia::test::CallRaw(handle, read.word, read.method, tdia::test::MetaOnlyRequest());
        EXPECT_EQ(reply.code, 0) << read.service;
        EXPECT_EQ(reply.payload, read.payload) << read.service;
    }

    application->Signal(SIGTERM);
    ASSERT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    const std::regex normalOutput{
        "Tavri Diagnosis application started (\\d\\d:\\d\\d:\\d\\d)\n(\\w+_impl: \\w+\n)*"
        "Tavri Diagnosis application ending \\1\n"};
    EXPECT_TRUE(std::regex_match(application->Stdout(), normalOutput)) << application->Stdout();

    // Every service was withdrawn, one by one, before the application went away.
    std::vector<std::string> withdrawn;
    for (int pass = 0; pass < 500 && withdrawn.size() < ApplicationWithdrawals().size(); ++pass) {
        std::this_thread::sleep_for(5ms);
        withdrawn = tdia::test::ServicesSeen(m_log, "remote withdrawal");
    }
    EXPECT_THAT(withdrawn, ::testing::ElementsAreArray(ApplicationWithdrawals()));
    EXPECT_TRUE(px::com::binding::ListOffers().empty());
}

// The validation road end to end: vehicle services and the pre-condition service offered by
// this process, the Diagnostic Manager's requests validated by the application.
TEST_F(EndToEndTest, ValidationFollowsTheVehicleAndTheDrivingCycleFollowsUpdateCoordination) {
    tdia::peer::Chassis chassis;
    tdia::peer::Powertrain powertrain;
    tdia::peer::ProgrammingPreCondition preCondition{0};
    tdia::peer::UpdateCoordination updateCoordination;
    chassis.SetLogicalVelocity(0);
    powertrain.SetActive(false);
    powertrain.SetPropulsionState(0);
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();

    using Validation = px::dm::servicevalidation::ServiceValidation;
    px::dm::servicevalidation::proxy::ServiceValidationProxy validation{
        tdia::test::FindOne<Validation>("tavri_sarvik")};
    // The answer to 10 02: 0 when accepted, else the negative response code.
    const auto validate = [&validation] {
        try {
            validation.Validate({0x10, 0x02}, {}).get();
            return 0;
        } catch (const Validation::UDSServiceFailed& refusal) {
            return static_cast<int>(refusal.code());
        }
    };
    const auto eventually = [](const std::function<bool()>& condition) {
        for (int pass = 0; pass < 500; ++pass) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return validate() == 0; })) << application->Stderr();
    EXPECT_GT(preCondition.Calls(), 0U) << "10 02 asks the pre-condition service";

    chassis.SetLogicalVelocity(600);
    EXPECT_TRUE(eventually([&] { return validate() == 0x22; })) << application->Stderr();
    // Routine 0x0203 names the unmet group: the velocity (code 05).
    using Check = zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions;
    EXPECT_EQ((tdia::test::CallMetaOnly<Check, Check::Start>("tavri_sarvik").payload),
              (Bytes{0x00, 0x00, 0x00, 0x01, 0x05}));

    using DrivingCycle = zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce;
    const auto drivingCycle = [] {
        return tdia::test::CallMetaOnly<DrivingCycle, DrivingCycle::Read>().payload;
    };
    EXPECT_EQ(drivingCycle(), (Bytes{0x01}));
    updateCoordination.SetObdDrivingCycleInitiallySet(0);
    EXPECT_TRUE(eventually([&] { return drivingCycle() == Bytes{0x00}; }));
    // With the flag false, requests pass without the preconditions, moving vehicle or not.
    EXPECT_EQ(validate(), 0);

    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
}

// A pre-condition service of this process that takes calls and never answers: while validations
// of 10 02 wait for it, another client's Read is answered and programming is refused. When the
// service answers again (with 2) but still owes the call given up, the next checks ask it again
// and are refused. A stop signal that comes while validations wait for it once more ends the
// application normally, the service still silent.
TEST_F(EndToEndTest, ASilentPreConditionServiceHoldsUpNeitherOtherServicesNorTheStop) {
    using Validation = px::dm::servicevalidation::ServiceValidation;
    using F1b4 = zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;
    constexpr int kValidations = 16;
    tdia::peer::ProgrammingPreCondition preCondition{0};
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();
    px::dm::servicevalidation::proxy::ServiceValidationProxy validation{
        tdia::test::FindOne<Validation>("tavri_sarvik")};
    // The OBD driving-cycle flag is set until update coordination says otherwise, so 10 02 asks
    // the service, once the application has found it.
    const auto validateUntilAsked = [&](std::size_t calls) {
        return tdia::test::WaitUntil([&] {
            validation.Validate({0x10, 0x02}, {}).get();
            return preCondition.Calls() >= calls;
        });
    };
    const auto validateAll = [&] {
        std::vector<qm::com::Future<void>> pending;
        for (int call = 0; call < kValidations; ++call) {
            pending.push_back(validation.Validate({0x10, 0x02}, {}));
        }
        return pending;
    };
    ASSERT_TRUE(validateUntilAsked(1)) << application->Stderr();

    preCondition.Silence();
    const std::size_t asked = preCondition.Calls();
    auto pending = validateAll();
    ASSERT_TRUE(preCondition.WaitForCalls(asked + 1, 10s)) << application->Stderr();
    const auto read =
        tdia::test::CallRaw(tdia::test::FindOne<F1b4>(), F1b4::description_word,
                            F1b4::Read::method_id, tdia::test::MetaOnlyRequest(), 30s);
    EXPECT_EQ(read, (tdia::test::RawReply{0, ExampleTechnicalSpecificationsVersion()}));
    // The validations queued behind the unanswered call gave up their server threads; the one
    // that called still waits for the service.
    EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [](const auto& validated) {
        return validated.wait_for(0s) == qm::com::FutureStatus::kTimeout;
    })) << "the Read was answered only once every validation had ended";
    // A verdict the service owes may be a refusal: 10 02 is refused.
    for (auto& validated : pending) {
        ASSERT_EQ(validated.wait_for(30s), qm::com::FutureStatus::kReady);
        try {
            validated.get();
            ADD_FAILURE() << "10 02 accepted while the service owed its verdict";
        } catch (const Validation::UDSServiceFailed& refusal) {
            EXPECT_EQ(static_cast<int>(refusal.code()), 0x22);
        }
    }

    // The service answers 2 from now on and still owes the call given up: each check asks it
    // again. No vehicle service is offered, so the vehicle's conditions hold.
    preCondition.Answer(tdia::peer::ProgrammingPreCondition::Reply::kStatus, 2);
    const std::size_t askedAgain = preCondition.Calls();
    using Check = zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions;
    EXPECT_EQ((tdia::test::CallMetaOnly<Check, Check::Start>("tavri_sarvik").payload),
              (Bytes{0x00, 0x00, 0x00, 0x01, 0x81}));
    EXPECT_THROW(validation.Validate({0x10, 0x02}, {}).get(), Validation::UDSServiceFailed);
    EXPECT_EQ(preCondition.Calls(), askedAgain + 2);
    using D0448 = zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions;
    EXPECT_EQ((tdia::test::CallMetaOnly<D0448, D0448::Read>().payload),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));

    // It falls silent again with validations waiting for it when the stop signal comes.
    preCondition.Silence();
    const std::size_t askedBeforeStop = preCondition.Calls();
    pending = validateAll();
    ASSERT_TRUE(preCondition.WaitForCalls(askedBeforeStop + 1, 10s)) << application->Stderr();
    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(20s), 0) << application->Stderr();
}

// Terminal 15 switched off and on again in the vehicle cancels the Diagnostic Manager's
// conversation, both services offered by this process.
TEST_F(EndToEndTest, Terminal15SwitchedOnAgainCancelsTheDiagnosticConversation) {
    tdia::peer::ClampControl clampControl;
    tdia::peer::DiagnosticConversation conversation{"1"};
    clampControl.SetTerminal15(false);
    auto application = StartApplication();
    // A field's value goes to a new subscriber before anything else: once subscribed, the
    // application has the switch-off.
    ASSERT_TRUE(tdia::test::WaitUntil([&] {
        const auto subscribed = tdia::test::ServicesSeen(m_log, "subscribed");
        return std::find(subscribed.begin(), subscribed.end(),
                         zul::services::clampcontrol::ClampControl::service_id) != subscribed.end();
    })) << application->Stderr();

    clampControl.SetTerminal15(true);
    EXPECT_TRUE(conversation.WaitForCancels(1, 10s)) << application->Stderr();
    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    EXPECT_EQ(conversation.Cancels(), 1U);
}

// The VIN road end to end: the immobilizer service offered by this process gives the application
// its VIN, which brings up the DoIP source; both readers answer the VIN's bytes and follow a new
// one, and the DoIP source goes last, after the extension's services.
TEST_F(EndToEndTest, TheImmobilizersVinReachesTheDoipSourceAndDataIdentifierF190) {
    using F190 = zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber;
    using Vin = px::dm::doip::VINInformation;
    const std::string firstVin = "WVWZZZ1JZXW000001";
    const std::string secondVin = "TMBJJ7NE8L0123456";
    tdia::peer::Immobilizer immobilizer;
    immobilizer.SetVin(firstVin);
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size() + 1)) << application->Stderr();
    const auto offered = tdia::test::ServicesSeen(m_log, "remote offer");
    EXPECT_EQ(std::count(offered.begin(), offered.end(), Vin::service_id), 1);
    ASSERT_EQ(px::com::binding::Find(Vin::service_id, "1").size(), 1U);

    // 00 00 00 11, then the VIN's 17 bytes.
    const auto answer = [](const std::string& vin) {
        Bytes bytes{0x00, 0x00, 0x00, 0x11};
        bytes.insert(bytes.end(), vin.begin(), vin.end());
        return tdia::test::RawReply{0, bytes};
    };
    EXPECT_EQ((tdia::test::CallMetaOnly<F190, F190::Read>()), answer(firstVin));
    EXPECT_EQ((tdia::test::CallMetaOnly<Vin, Vin::Read>()), answer(firstVin));

    immobilizer.SetVin(secondVin);
    bool followed = false;
    for (int pass = 0; pass < 500 && !followed; ++pass) {
        followed = tdia::test::CallMetaOnly<F190, F190::Read>() == answer(secondVin);
        if (!followed) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(followed) << application->Stderr();
    EXPECT_EQ((tdia::test::CallMetaOnly<Vin, Vin::Read>()), answer(secondVin));

    application->Signal(SIGTERM);
    ASSERT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    const auto order = ApplicationWithdrawals({Vin::service_id});
    std::vector<std::string> withdrawn;
    for (int pass = 0; pass < 500 && withdrawn.size() < order.size(); ++pass) {
        std::this_thread::sleep_for(5ms);
        withdrawn = tdia::test::ServicesSeen(m_log, "remote withdrawal");
    }
    EXPECT_THAT(withdrawn, ::testing::ElementsAreArray(order));
}

// The extended-data-record elements end to end: the distance and time services offered by this
// process give the application's mileage and time-stamp elements their bytes on every Read.
TEST_F(EndToEndTest, TheDataRecordElementsAnswerTheVehiclesMileageAndTime) {
    using Vector = px::dm::data_element_vector_uint8::DataElement_vector_uint8;
    using Byte = px::dm::data_element_uint8::DataElement_uint8;
    tdia::peer::Distance distance;
    tdia::peer::Time time;
    distance.SetMileage(0x0A123456);
    time.SetSecondsSinceEpoch(1623764730);  // 2021-06-15 13:45:30 UTC
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();

    const auto read = [](const std::string& instance) {
        return tdia::test::CallMetaOnly<Vector, Vector::Read>(instance);
    };
    const tdia::test::RawReply mileage{0, {0x00, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56}};
    const tdia::test::RawReply timeStamp{0, {0x00, 0x00, 0x00, 0x05, 0x00, 0x55, 0x9E, 0xDB, 0x5E}};
    // The elements find the services a moment after they are offered.
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return read("40979") == mileage; }))
        << application->Stderr();
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return read("40981") == timeStamp; }))
        << application->Stderr();
    EXPECT_EQ((tdia::test::CallMetaOnly<Byte, Byte::Read>("40980")),
              (tdia::test::RawReply{0, {0x00}}));

    // Each Read fetches afresh.
    distance.SetMileage(0x00ABCDEF);
    EXPECT_EQ(read("40979"), (tdia::test::RawReply{0, {0x00, 0x00, 0x00, 0x03, 0xAB, 0xCD, 0xEF}}));

    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
}

// The software-composition road end to end: a package manager offered by this process lists
// the clusters installed and their executables; for the example store's adaptive partition 0x0441
// answers the stored numbers, 0x01AF joins the stored compositions with the versions listed, and
// 0xF1AF answers its module table with the versions of the clusters' containers.
TEST_F(EndToEndTest, ThePackageManagersVersionsReachTheSoftwareIdentifications) {
    using PackageManager = tdia::peer::PackageManager;
    const std::string mark = "\xEF\xBB\xBF";
    PackageManager packageManager;
    packageManager.SetClusters(
        {{"Connectivity",
          "1.4.0",
          {PackageManager::Executable(mark + "ComGateway__OKAN1_Connectivity_Exe", "2.1.0"),
           PackageManager::Executable("connectivity-container", "2.1.0")}},
         {"Tolvane",
          "3.12.0",
          {PackageManager::Executable("UpdateMaster__OKAN1_Platform_Exe", "3.12.0"),
           PackageManager::Executable("StateControl__OKAN1_Platform_Exe", "3.12.1"),
           PackageManager::Executable("TimeMaster__OKAN1_Platform_Exe", "3.2.0"),
           PackageManager::Executable("tolvane-container", "3.12.1")}},
         {"Vehicle",
          "7.0.5",
          {PackageManager::Executable("VehicleSignals__OKAN1_Vehicle_Exe", "7.0.5"),
           PackageManager::Executable("vehicle-container", "7.0.5")}},
         {"Security",
          "1.0.0",
          {PackageManager::Executable("Firewall__OKAN1_Security_Exe", "1.0.0")}},
         {"Diagnosis",
          "25.48.1",
          {PackageManager::Executable(mark + "Sarvik__OKAN1_Diagnosis_Exe" + std::string(1, '\0'),
                                      mark + "25.48.1")}}});
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();

    using D0441 = zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr;
    using D01af = zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification;
    using Df1af = zul::services::diag::d_f1af::
        DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification;
    EXPECT_EQ((tdia::test::CallMetaOnly<D0441, D0441::Read>()),
              (tdia::test::RawReply{0, ExampleNumbers()}));

    // Each stored composition the package manager lists, in stored order: number, system name,
    // vendor, spare-part number, version; the unlisted navigation executable has none.
    struct Composition {
        std::string name;
        Bytes vendor;
        std::string sparePart;
        std::string version;
    };
    const std::vector<Composition> compositions{
        {"COMGW", {0x00, 0x17}, "8712345-01", "000200010000"},
        {"UPDMASTER", {0x00, 0x17}, "8712346-02", "000300120000"},
        {"STATECTRL", {0x00, 0x17}, "8712347-01", "000300120001"},
        {"VEHSIG", {0x00, 0x2A}, "8712348-03", "000700000005"},
        {"FIREWALL", {0x00, 0x2A}, "8712349-01", "000100000000"},
        {"TIMEMASTER", {0x00, 0x17}, "8712350-01", "000300020000"},
        {"TDIA-DIAG-001", {0x00, 0x11}, "8712351-04", "002500480001"}};
    Bytes entries;
    for (std::size_t index = 0; index < compositions.size(); ++index) {
        const auto& composition = compositions[index];
        const auto text = [&entries](const std::string& value, std::size_t size) {
            std::string field = value;
            field.resize(size, ' ');
            entries.insert(entries.end(), field.begin(), field.end());
        };
        entries.insert(entries.end(), 4, 0x00);
        entries.insert(entries.end(), kExampleNumbers[index].begin(), kExampleNumbers[index].end());
        text(composition.name, 13);
        entries.insert(entries.end(), composition.vendor.begin(), composition.vendor.end());
        text(composition.sparePart, 11);
        text(composition.version, 12);
    }
    Bytes d01af{0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x07};
    const auto length = static_cast<std::uint32_t>(entries.size());
    d01af.insert(d01af.end(), {0x00, 0x00, static_cast<std::uint8_t>(length >> 8U),
                               static_cast<std::uint8_t>(length)});
    d01af.insert(d01af.end(), entries.begin(), entries.end());
    EXPECT_EQ((tdia::test::CallMetaOnly<D01af, D01af::Read>()), (tdia::test::RawReply{0, d01af}))
        << application->Stderr();

    // The two sibling clusters' modules with their containers' versions, then the platform's four.
    const Bytes df1af{0x00, 0x00, 0x00, 0x2A, 0x00, 0x33, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00,
                      0x34, 0x00, 0x01, 0x07, 0x00, 0x05, 0x00, 0x32, 0x00, 0x01, 0x03, 0x12,
                      0x01, 0x00, 0x35, 0x00, 0x01, 0x03, 0x12, 0x01, 0x00, 0x36, 0x00, 0x01,
                      0x03, 0x12, 0x01, 0x00, 0x1D, 0x00, 0x01, 0x03, 0x12, 0x01};
    EXPECT_EQ((tdia::test::CallMetaOnly<Df1af, Df1af::Read>()), (tdia::test::RawReply{0, df1af}))
        << application->Stderr();

    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
}

// Production mode end to end: the data-distribution service of this process gives the
// application the record of 0x04FE (namespace 1 in the example store); 0x019C answers its status
// and the Diagnostic Manager's side of monitor "12304" sees it fail and pass.
TEST_F(EndToEndTest, ProductionModeFollowsTheDataDistributionsRecord) {
    using D019c = zul::services::diag::d_019c::DataIdentifier_StatusProductionmode;
    tdia::peer::DataDistribution dataDistribution;
    tdia::peer::DiagnosticMonitorWatcher monitor{"12304"};
    auto application = StartApplication();
    ASSERT_TRUE(WaitForOffers(ApplicationOffers().size())) << application->Stderr();
    ASSERT_TRUE(monitor.WaitForSubscription());
    // No record yet.
    EXPECT_EQ((tdia::test::CallMetaOnly<D019c, D019c::Read>()), (tdia::test::RawReply{2, {0x31}}));

    const auto status = [] { return tdia::test::CallMetaOnly<D019c, D019c::Read>(); };
    dataDistribution.SetValue(0x04FE, {0x00, 0x10, 0x00});
    dataDistribution.SetHashes({{1, 1}});
    EXPECT_TRUE(tdia::test::WaitUntil([&] {
        return status() == tdia::test::RawReply{0, {0x01}};
    })) << application->Stderr();
    dataDistribution.SetValue(0x04FE, {0x00, 0x00, 0x00});
    dataDistribution.SetHashes({{1, 2}});
    EXPECT_TRUE(tdia::test::WaitUntil([&] {
        return status() == tdia::test::RawReply{0, {0x00}};
    })) << application->Stderr();
    EXPECT_THAT(monitor.WaitForActions(2), ::testing::ElementsAre(1, 0));

    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
}

// Rolling mode end to end in the example store's adaptive partition: the chassis-dynamometer
// service of this process drives monitor "395544".
TEST_F(EndToEndTest, RollingModeFollowsTheChassisDynamometerMode) {
    tdia::peer::ChassisDynamometerMode dynamometer;
    tdia::peer::DiagnosticMonitorWatcher monitor{"395544"};
    auto application = StartApplication();
    ASSERT_TRUE(monitor.WaitForSubscription()) << application->Stderr();
    dynamometer.SetMode(1);
    EXPECT_THAT(monitor.WaitForActions(1), ::testing::ElementsAre(1)) << application->Stderr();
    dynamometer.SetMode(0);
    EXPECT_THAT(monitor.WaitForActions(2), ::testing::ElementsAre(1, 0)) << application->Stderr();

    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
}

// The rolling-mode manager exists in the adaptive partition only: elsewhere the application
// offers no monitor "395544" and searches for no chassis-dynamometer-mode service. Seen in the
// application's own trace, up to the search of the clamp-control manager, built after it.
struct PartitionCase {
    const char* partition;
    bool rollingMode;
};

class PartitionEndToEndTest : public EndToEndTest,
                              public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(PartitionEndToEndTest, OnlyTheAdaptivePartitionFollowsRollingMode) {
    std::ifstream example{std::string{TDIA_EXAMPLE_STORE_DIR} + "/Sarvik_Kvs.json"};
    std::string json{std::istreambuf_iterator<char>{example}, std::istreambuf_iterator<char>{}};
    const std::string adaptive = R"("PARTITION_NAME": "AO")";
    const auto at = json.find(adaptive);
    ASSERT_NE(at, std::string::npos);
    json.replace(at, adaptive.size(),
                 std::string{R"("PARTITION_NAME": ")"} + GetParam().partition + '"');
    tdia::test::TempDir store;
    store.Write("Sarvik_Kvs.json", json);
    ChildProcess application{TDIA_BINARY,
                             {{"TDIA_PER_DIR", store.Path()},
                              {"TDIA_COM_DIR", m_comDir},
                              {"DLT_PIPE_DIR", m_dir.Path()},
                              {"TDIA_COM_TRACE", "1"},
                              {"TDIA_LOG_CONSOLE", "debug"}}};
    ASSERT_TRUE(application.WaitForStderr(
        R"("event":"find started","instance":"*","service":"zul::services::clampcontrol::ClampControl")",
        10s))
        << application.Stderr();
    const auto log = application.Stderr();
    EXPECT_EQ(
        log.find(
            R"("event":"offered","instance":"395544","service":"px::dm::dem::DiagnosticMonitor")") !=
            std::string::npos,
        GetParam().rollingMode);
    EXPECT_EQ(
        log.find(
            R"("event":"find started","instance":"*","service":"zul::services::chassisdynamometermode::ChassisDynamometerMode")") !=
            std::string::npos,
        GetParam().rollingMode);
    // The production-mode monitor is offered in every partition.
    EXPECT_NE(
        log.find(
            R"("event":"offered","instance":"12304","service":"px::dm::dem::DiagnosticMonitor")"),
        std::string::npos);
    application.Signal(SIGTERM);
    EXPECT_EQ(application.WaitExitStatus(10s), 0) << application.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Partitions, PartitionEndToEndTest,
                         ::testing::Values(PartitionCase{"AO", true}, PartitionCase{"JO", false},
                                           PartitionCase{"HK", false}),
                         [](const auto& testInfo) {
                             return std::string{testInfo.param.partition};
                         });

// A data-distribution service that never answers holds up no stop: the application's wait for
// it ends when the application stops.
TEST_F(EndToEndTest, AStopWhileTheDataDistributionIsSilentEndsNormally) {
    tdia::peer::DataDistribution dataDistribution;
    dataDistribution.SetReply(tdia::peer::DataDistribution::Reply::kNever);
    auto application = StartApplication();
    ASSERT_TRUE(dataDistribution.WaitForCalls(1)) << application->Stderr();
    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(10s), 0) << application->Stderr();
    EXPECT_GE(dataDistribution.HeldCalls(), 1U);
}

// A DID mapping of an odd number of values stops the start-up with status 2 and its report,
// after everything built was taken down.
TEST_F(EndToEndTest, AnOddDidMappingEndsTheStartWithStatusTwo) {
    tdia::test::TempDir store;
    store.Write("Sarvik_Kvs.json",
                R"({"PARTITION_NAME": "AO", "VRL_DID_CATEGORY_MAPPING": [1, 1278, 2]})");
    ChildProcess application{TDIA_BINARY,
                             {{"TDIA_PER_DIR", store.Path()},
                              {"TDIA_COM_DIR", m_comDir},
                              {"DLT_PIPE_DIR", m_dir.Path()}}};
    ASSERT_EQ(application.WaitExitStatus(10s), 2) << application.Stderr();
    EXPECT_THAT(
        application.Stderr(),
        ::testing::HasSubstr("Exception in Tavri Diagnosis application: DataDistribution_Proxy: "
                             "Loading VRL keys mapping failed"));
    EXPECT_THAT(application.Stdout(), ::testing::Not(::testing::HasSubstr("ending")));
    EXPECT_TRUE(tdia::test::ServicesSeen(m_log, "remote offer").empty());
}

// The application's credentials check, not only the directory's permissions, keeps other users
// out: a process of another user that reaches its socket is refused and logged.
TEST(EndToEndOtherUser, APeerOfAnotherUserIsRefusedAndLogged) {
    if (::geteuid() != 0 || !tdia::test::OnPath("setpriv")) {
        GTEST_SKIP() << "needs root and setpriv to run the application as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user 'nobody' on this machine";
    }
    // A runtime directory of the other user, outside any directory of root's.
    std::string base = "/tmp/tdia-other-user-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    ASSERT_EQ(::chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
    const std::string comDir = base + "/com";

    ChildProcess application{
        "/usr/bin/setpriv",
        {{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
         {"TDIA_COM_DIR", comDir},
         {"DLT_PIPE_DIR", base},
         {"TDIA_LOG_CONSOLE", "warn"}},
        {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
         "--clear-groups", TDIA_BINARY}};
    const std::string socketPath = comDir + "/" + std::to_string(application.Pid()) + ".sock";
    for (int pass = 0; pass < 1000 && !std::filesystem::exists(socketPath); ++pass) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socketPath)) << application.Stderr();

    // Root can open the socket despite the directory's permissions; the application must not
    // take the connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // The socket file exists a moment before the application listens on it.
    int connected = -1;
    for (int pass = 0; pass < 1000 && connected != 0; ++pass) {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (connected != 0) {
            std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_EQ(connected, 0);
    char buffer[64];
    ssize_t received = 0;
    do {
        received = ::recv(fd, buffer, sizeof buffer, 0);
    } while (received > 0);
    EXPECT_EQ(received, 0) << "the application sent something to a stranger";
    ::close(fd);
    EXPECT_TRUE(application.WaitForStderr("\"event\":\"peer refused\"", 5s))
        << application.Stderr();
    EXPECT_THAT(application.Stderr(), ::testing::HasSubstr("\"uid\":\"0\""));

    // Stopped only once its services stand, long after it handles stop signals.
    EXPECT_TRUE(application.WaitForStdout("SecurityAccessSA0304_impl: CONSTRUCTOR", 10s));
    application.Signal(SIGTERM);
    EXPECT_EQ(application.WaitExitStatus(10s), 0) << application.Stderr();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

}  // namespace
