#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ara/log/capture.h"
#include "config/software_identification.hpp"
#include "config/software_identification_testing.hpp"
#include "partition_fixture.hpp"

namespace {

using tavri::tools::SoftwareIdentification;
using tdia::test::PartitionTest;
using ::testing::ElementsAre;

struct NameCase {
    const char* stored;
    SoftwareIdentification::ePartitionName expected;
    friend std::ostream& operator<<(std::ostream& out, const NameCase& c) {
        return out << '"' << c.stored << '"';
    }
};

class PartitionNameTest : public PartitionTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PartitionNameTest, IsReadOnceAndCachedForGood) {
    m_reader.values["PARTITION_NAME"] = GetParam().stored;
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader), GetParam().expected);
    m_reader.values["PARTITION_NAME"] = "HK";
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader), GetParam().expected);
    EXPECT_EQ(m_reader.reads["PARTITION_NAME"], 1);
}

INSTANTIATE_TEST_SUITE_P(Names, PartitionNameTest,
                         ::testing::Values(NameCase{"AO", SoftwareIdentification::ADAPTIVE},
                                           NameCase{"JO", SoftwareIdentification::JAVA},
                                           NameCase{"AO ", SoftwareIdentification::UNKNOWN},
                                           NameCase{"ao", SoftwareIdentification::UNKNOWN},
                                           NameCase{"", SoftwareIdentification::UNKNOWN}));

TEST_F(PartitionTest, AMissingKeyIsReadAgainUntilItAppears) {
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader), SoftwareIdentification::NOT_READ);
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader), SoftwareIdentification::NOT_READ);
    m_reader.values["PARTITION_NAME"] = "HK";
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader),
              SoftwareIdentification::HOUSEKEEPING);
    EXPECT_EQ(SoftwareIdentification::GetPartitionName(m_reader),
              SoftwareIdentification::HOUSEKEEPING);
    EXPECT_EQ(m_reader.reads["PARTITION_NAME"], 3);
}

struct DetailsCase {
    std::optional<std::string> partition;
    std::optional<std::string> version;
    std::vector<std::vector<std::string>> lines;  // the arguments of each message
    std::vector<ara::log::LogLevel> levels;
    friend std::ostream& operator<<(std::ostream& out, const DetailsCase& c) {
        return out << c.partition.value_or("(none)") << "/" << c.version.value_or("(none)");
    }
};

class SoftwareDetailsTest : public PartitionTest,
                            public ::testing::WithParamInterface<DetailsCase> {};

TEST_P(SoftwareDetailsTest, NameThePartitionAndTheVersion) {
    const auto& param = GetParam();
    if (param.partition) {
        m_reader.values["PARTITION_NAME"] = *param.partition;
    }
    if (param.version) {
        m_reader.values["PARTITION_VERSION_NUMBER"] = *param.version;
    }
    ara::log::LogCapture capture;
    tavri::tools::PrintSoftwareDetails(m_reader);

    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), param.lines.size());
    for (std::size_t index = 0; index < messages.size(); ++index) {
        std::vector<std::string> arguments;
        for (const auto& argument : messages[index].arguments) {
            arguments.push_back(std::get<std::string>(argument));
        }
        EXPECT_EQ(arguments, param.lines[index]);
        EXPECT_EQ(messages[index].level, param.levels[index]);
        EXPECT_EQ(messages[index].context, ara::log::kDefaultContextId);
    }
}

using L = ara::log::LogLevel;
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwareDetailsTest,
    ::testing::Values(
        DetailsCase{"AO",
                    "5.1",
                    {{"Partition: ADAPTIVE"}, {"Version number: ", "5.1"}},
                    {L::kInfo, L::kInfo}},
        DetailsCase{"HK",
                    "2",
                    {{"Partition: HOUSEKEEPING"}, {"Version number: ", "2"}},
                    {L::kInfo, L::kInfo}},
        DetailsCase{"JO",
                    std::nullopt,
                    {{"Partition: JAVA"}, {"Could not find DIAGNOSIS_VERSION_NUMBER in KVS file"}},
                    {L::kInfo, L::kError}},
        DetailsCase{
            "XX", "1", {{"Partition: UNKNOWN"}, {"Version number: ", "1"}}, {L::kInfo, L::kInfo}},
        DetailsCase{std::nullopt,
                    "1",
                    {{"Partition: UNKNOWN"}, {"Version number: ", "1"}},
                    {L::kInfo, L::kInfo}}));

}  // namespace
