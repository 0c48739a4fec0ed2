// What each identification service writes for its construction, Cancel, Read and destruction:
// which lines are echoed to standard output and which only go to the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "ara/per/key_value_storage.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/identification_data_identifiers.hpp"
#include "services/identification_string.hpp"
#include "services/programming_preconditions_did.hpp"

namespace {

using tdia::test::RawReply;
using ::testing::IsEmpty;
namespace diag = zul::services::diag;
namespace reply_code = px::com::someip::reply_code;

// Every stored key holds a value, so every Read succeeds; the identification-string file does
// not exist.
class Environment {
  public:
    Environment() {
        ara::per::KeyValueStorage store{"Sarvik_Kvs"};
        for (const char* key :
             {"SWCLIdentification", "SoftwareVendor", "ZUSystemNameOrEngineType",
              "ZUWorkshopSystemName", "TechnicalSpecificationsVersion", "SystemIdentification"}) {
            store.SetValue(key, ara::per::KvsType::Binary(tdia::test::Counting(1, 26)));
        }
    }

    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl& Reader() { return m_reader; }
    std::string MissingFile() const { return m_files.Path() + "/lorim_string.bin"; }

  private:
    tdia::test::StoreDirectory m_directory;
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl m_reader;
    tdia::test::TempDir m_files;
};

template <class Impl>
std::shared_ptr<void> WithReader(Environment& environment) {
    auto service = std::make_shared<Impl>(environment.Reader());
    service->OfferService();
    return service;
}

std::shared_ptr<void> IdentificationString(Environment& environment) {
    auto service = std::make_shared<tdia::test::IdentificationStringAt>(environment.MissingFile());
    service->OfferService();
    return service;
}

std::shared_ptr<void> ProgrammingPreconditions(Environment&) {
    auto service = std::make_shared<diag::d_0448::DataIdentifier_ProgrammingPreconditions_impl>();
    service->OfferService();
    return service;
}

struct LinesCase {
    const char* name;
    std::shared_ptr<void> (*make)(Environment&);
    RawReply (*cancel)();
    RawReply (*read)();
    std::uint8_t readCode;
    const char* implementation;
    // The endings of the lines after the implementation's name and ": ".
    std::vector<std::string> echoed;
    std::vector<std::string> logged;
};

void PrintTo(const LinesCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class ServiceLinesTest : public ::testing::TestWithParam<LinesCase> {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    Environment m_environment;
};

// Builds the service, calls Cancel and Read as the Diagnostic Manager does and destroys it;
// standard output must hold exactly the echoed lines, the log at info level the logged ones.
TEST_P(ServiceLinesTest, EchoedLinesGoToStandardOutputAndEveryLineToTheLog) {
    const auto& param = GetParam();
    testing::internal::CaptureStdout();
    {
        const auto service = param.make(m_environment);
        const auto cancel = param.cancel();
        EXPECT_EQ(cancel.code, reply_code::kOk);
        EXPECT_THAT(cancel.payload, IsEmpty());
        EXPECT_EQ(param.read().code, param.readCode);
    }
    const std::string written = testing::internal::GetCapturedStdout();

    const std::string prefix = std::string{param.implementation} + ": ";
    std::string expectedOutput;
    for (const auto& ending : param.echoed) {
        expectedOutput += prefix + ending + "\n";
    }
    EXPECT_EQ(written, expectedOutput);

    std::vector<tdia::test::LogLine> expectedLog;
    for (const auto& ending : param.logged) {
        expectedLog.push_back(tdia::test::Info(prefix + ending));
    }
    std::vector<tdia::test::LogLine> infoLines;
    for (const auto& line : tdia::test::DefaultContextLines(m_log)) {
        if (line.level == ara::log::LogLevel::kInfo) {
            infoLines.push_back(line);
        }
    }
    EXPECT_EQ(infoLines, expectedLog);
}

const std::vector<std::string> kAll{"CONSTRUCTOR", "Cancel", "Read", "DESTRUCTOR"};
const std::vector<std::string> kAllButRead{"CONSTRUCTOR", "Cancel", "DESTRUCTOR"};

INSTANTIATE_TEST_SUITE_P(
    Identification, ServiceLinesTest,
    ::testing::Values(
        LinesCase{"Swcl", &WithReader<diag::d_01a6::DataIdentifier_SWCLIdentification_impl>,
                  &tdia::test::CancelRaw<diag::d_01a6::DataIdentifier_SWCLIdentification>,
                  &tdia::test::ReadRaw<diag::d_01a6::DataIdentifier_SWCLIdentification>,
                  reply_code::kOk, "DataIdentifier_SWCLIdentification_impl", kAllButRead,
                  kAllButRead},
        LinesCase{"Vendor",
                  &WithReader<diag::d_01a7::DataIdentifier_SoftwareVendor_impl>,
                  &tdia::test::CancelRaw<diag::d_01a7::DataIdentifier_SoftwareVendor>,
                  &tdia::test::ReadRaw<diag::d_01a7::DataIdentifier_SoftwareVendor>,
                  reply_code::kOk,
                  "DataIdentifier_SoftwareVendor_impl",
                  {},
                  kAll},
        LinesCase{"SystemName",
                  &WithReader<diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType_impl>,
                  &tdia::test::CancelRaw<diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType>,
                  &tdia::test::ReadRaw<diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType>,
                  reply_code::kOk, "DataIdentifier_ZUSystemNameOrEngineType_impl", kAll, kAll},
        LinesCase{"WorkshopName",
                  &WithReader<diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName_impl>,
                  &tdia::test::CancelRaw<diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName>,
                  &tdia::test::ReadRaw<diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName>,
                  reply_code::kOk, "DataIdentifier_ZUWorkshopSystemName_impl", kAll, kAll},
        LinesCase{
            "TechSpec",
            &WithReader<diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl>,
            &tdia::test::CancelRaw<diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion>,
            &tdia::test::ReadRaw<diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion>,
            reply_code::kOk,
            "DataIdentifier_TechnicalSpecificationsVersion_impl",
            {},
            {"CONSTRUCTOR", "Cancel", "Read",
             "Read: TechnicalSpecificationsVersion were read successfully.", "DESTRUCTOR"}},
        LinesCase{"SystemId", &WithReader<diag::d_f1b6::DataIdentifier_SystemIdentification_impl>,
                  &tdia::test::CancelRaw<diag::d_f1b6::DataIdentifier_SystemIdentification>,
                  &tdia::test::ReadRaw<diag::d_f1b6::DataIdentifier_SystemIdentification>,
                  reply_code::kOk, "DataIdentifier_SystemIdentification_impl", kAll, kAll},
        LinesCase{"ProgrammingPreconditions", &ProgrammingPreconditions,
                  &tdia::test::CancelRaw<diag::d_0448::DataIdentifier_ProgrammingPreconditions>,
                  &tdia::test::ReadRaw<diag::d_0448::DataIdentifier_ProgrammingPreconditions>,
                  reply_code::kOk, "DataIdentifier_ProgrammingPreconditions_impl", kAll, kAll},
        // The file is missing: the Read is refused after its line.
        LinesCase{"IdentificationString",
                  &IdentificationString,
                  &tdia::test::CancelRaw<diag::d_f17c::DataIdentifier_ZULORIMIdentificationString>,
                  &tdia::test::ReadRaw<diag::d_f17c::DataIdentifier_ZULORIMIdentificationString>,
                  2,
                  "DataIdentifier_ZULORIMIdentificationString_impl",
                  {},
                  kAll}),
    tdia::test::CaseName{});

}  // namespace
