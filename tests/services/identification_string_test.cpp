// Data identifier 0xF17C: the identification-string file answered in four fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <variant>

#include "identification_string_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/identification_string.hpp"

namespace {

using tdia::test::Counting;
using tdia::test::Join;
using tdia::test::WithLength;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::identification_string;

// Every default-context line of the service begins with this name; Text joins it to the rest with
// ": ".
constexpr const char* kName = "DataIdentifier_ZULORIMIdentificationString_impl";

std::string Text(const char* text) {
    return std::string{kName} + ": " + text;
}

// One row of the table. A case with no content writes no file, so the Read meets a missing file.
struct FileCase {
    const char* name;
    std::optional<Bytes> content;  // nothing: no file
    std::uint8_t code;
    Bytes payload;
    // The default-context lines of the Read.
    std::vector<tdia::test::LogLine> lines;
};

void PrintTo(const FileCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class IdentificationFileTest : public IdentificationStringTest,
                               public ::testing::WithParamInterface<FileCase> {};

TEST_P(IdentificationFileTest, ReadAnswersTheFileInFourFields) {
    const auto& param = GetParam();
    if (param.content) {
        WriteFile(*param.content);
    }
    // Cleared after the file is written, so only the Read's lines are compared with the case.
    m_log.Clear();
    const auto reply = tdia::test::ReadRaw<Interface>();
    EXPECT_EQ(reply.code, param.code);
    EXPECT_EQ(reply.payload, param.payload);
    EXPECT_EQ(tdia::test::DefaultContextLines(m_log), param.lines);
}

const tdia::test::LogLine kReadLine = tdia::test::Info(Text("Read"));
const tdia::test::LogLine kOpened = tdia::test::Info(Text("lorimFile.open success "));

// The long-file line has four arguments: text, the output length 23, text, then the file's length.
tdia::test::LogLine Exceeds(const char* length) {
    return tdia::test::LogLine{
        ara::log::LogLevel::kInfo,
        {Text("lorim_string exceeds the output parameter length, outputLength = "), "23",
         ", lorimFileLength = ", length}};
}

// A file shorter than 23 bytes is padded with zeros: 10 bytes give 10 values and 13 zeros before
// the split into fields. A longer file is cut to its first 23 bytes and adds the Exceeds line with
// its real length. An empty file is opened and then refused with code 2 and 0x31. A missing file
// logs no open line, only the error with strerror(ENOENT).
INSTANTIATE_TEST_SUITE_P(
    Files, IdentificationFileTest,
    ::testing::Values(
        FileCase{"Exact",
                 Counting(0x01, 23),
                 reply_code::kOk,
                 Fields(Counting(0x01, 23)),
                 {kReadLine, kOpened}},
        FileCase{"ShortLeavesZeros",
                 Counting(0x01, 10),
                 reply_code::kOk,
                 Fields(Join(Counting(0x01, 10), Bytes(13, 0))),
                 {kReadLine, kOpened}},
        FileCase{"OneByte",
                 Bytes{0x5A},
                 reply_code::kOk,
                 Fields(Join(Bytes{0x5A}, Bytes(22, 0))),
                 {kReadLine, kOpened}},
        FileCase{"LongAnswersTheFirst23",
                 Counting(0x01, 40),
                 reply_code::kOk,
                 Fields(Counting(0x01, 23)),
                 {kReadLine, kOpened, Exceeds("40")}},
        FileCase{"VeryLongAnswersTheFirst23",
                 Counting(0x00, 256),
                 reply_code::kOk,
                 Fields(Counting(0x00, 23)),
                 {kReadLine, kOpened, Exceeds("256")}},
        FileCase{"EmptyIsRefused",
                 Bytes{},
                 2,
                 Bytes{0x31},
                 {kReadLine, kOpened, tdia::test::Error({Text("lorim_string file is empty")})}},
        FileCase{"MissingIsRefused",
                 std::nullopt,
                 2,
                 Bytes{0x31},
                 {kReadLine, tdia::test::Error({Text("lorimFile.open failed, strerror = "),
                                                std::strerror(ENOENT)})}}),
    tdia::test::CaseName{});

// The first message with four arguments is the Exceeds line. Its arguments 1 and 3, the two
// lengths, must be logged as numbers and not as text.
TEST_F(IdentificationStringTest, ALongFileIsReportedWithBothLengthsAsNumbers) {
    WriteFile(Counting(0x01, 40));
    m_log.Clear();
    ASSERT_EQ(tdia::test::ReadRaw<Interface>().code, reply_code::kOk);
    const auto messages = m_log.Messages();
    const auto exceeds = std::find_if(messages.begin(), messages.end(), [](const auto& message) {
        return message.arguments.size() == 4;
    });
    ASSERT_NE(exceeds, messages.end());
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(exceeds->arguments[1]));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(exceeds->arguments[3]));
}

// Each Read opens the file again. With 0x01..0x17 written, dataElement4 takes bytes 20 to 23,
// 0x14..0x17. A 2-byte file then gives 0xEE 0xFF followed by zeros. Removing the file turns the
// next Read into UDSServiceFailed with kRequestOutOfRange.
TEST_F(IdentificationStringTest, EveryReadOpensTheFileAgain) {
    zul::services::diag::d_f17c::proxy::DataIdentifier_ZULORIMIdentificationStringProxy proxy{
        tdia::test::FindOne<Interface>()};
    WriteFile(Counting(0x01, 23));
    const auto first = proxy.Read(px::dm::types::MetaInfoType{}).get();
    EXPECT_THAT(first.dataElement1, ElementsAre(0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07));
    EXPECT_THAT(first.dataElement4, ElementsAre(0x14, 0x15, 0x16, 0x17));

    WriteFile({0xEE, 0xFF});
    const auto second = proxy.Read(px::dm::types::MetaInfoType{}).get();
    EXPECT_THAT(second.dataElement1, ElementsAre(0xEE, 0xFF, 0, 0, 0, 0, 0));
    EXPECT_THAT(second.dataElement2, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));

    std::filesystem::remove(m_path);
    try {
        proxy.Read(px::dm::types::MetaInfoType{}).get();
        ADD_FAILURE() << "a missing file did not reach the proxy's caller as a refusal";
    } catch (const Interface::UDSServiceFailed& error) {
        EXPECT_EQ(error.code(), px::dm::types::UDSResponseCodeType::kRequestOutOfRange);
    }
}
// The application's service, built without a path, reads the ECU's fixed file; whether that
// file exists depends on the machine, so the expected answer is worked out from it.
TEST(IdentificationStringFixedFile, TheDefaultServiceAnswersFromTheFixedFile) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString_impl service;
    service.OfferService();
    const auto reply = tdia::test::ReadRaw<Interface>();

    // The test opens the same fixed path the default service reads.
    std::ifstream file{"/data/zu_ids/lorim_string.bin", std::ios::binary};
    if (!file.is_open()) {
        // errno is saved right after the failed open, before later calls can change it, so the
        // expected error text matches the service's.
        const int error = errno;
        EXPECT_EQ(reply.code, 2);
        EXPECT_EQ(reply.payload, Bytes{0x31});
        EXPECT_THAT(tdia::test::DefaultContextLines(log),
                    ::testing::Contains(tdia::test::Error(
                        {Text("lorimFile.open failed, strerror = "), std::strerror(error)})));
        return;
    }
    Bytes content{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    // An empty fixed file is refused; only the code is checked.
    if (content.empty()) {
        EXPECT_EQ(reply.code, 2);
        return;
    }
    // Resizing to 23 pads a short file with zeros and cuts a long one, the same fitting the table
    // above expects.
    content.resize(23, 0);
    EXPECT_EQ(reply.code, reply_code::kOk);
    EXPECT_EQ(reply.payload, Fields(content));
}

}  // namespace
