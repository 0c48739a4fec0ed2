// The DoIP entity's decisions as tables of literal bytes: routing activation, and the
// acknowledgement of a diagnostic message.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "doip/diagnostic_message.hpp"
#include "doip/routing_activation.hpp"

namespace {

namespace doip = tdia::dm::doip;
using Bytes = std::vector<std::uint8_t>;

struct ActivationCase {
    const char* name;
    doip::ActivationFacts facts;
    doip::ActivationStep step;
    std::uint8_t code;
};

void PrintTo(const ActivationCase& c, std::ostream* out) {
    *out << c.name;
}

class DoipActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(DoipActivation, Decision) {
    const auto& c = GetParam();
    const auto decision = doip::DecideActivation(c.facts);
    EXPECT_EQ(decision.step, c.step);
    if (c.step == doip::ActivationStep::kRespond || c.step == doip::ActivationStep::kActivate) {
        EXPECT_EQ(decision.code, c.code);
    }
}

doip::ActivationFacts Facts(std::uint16_t source, std::uint8_t type) {
    doip::ActivationFacts facts;
    facts.source = source;
    facts.type = type;
    facts.testerKnown = true;
    return facts;
}

doip::ActivationFacts With(doip::ActivationFacts facts, bool doip::ActivationFacts::*flag) {
    facts.*flag = true;
    return facts;
}

doip::ActivationFacts ActiveFor(std::uint16_t active, doip::ActivationFacts facts) {
    facts.activated = true;
    facts.activeSource = active;
    return facts;
}

doip::ActivationFacts Unknown(doip::ActivationFacts facts) {
    facts.testerKnown = false;
    return facts;
}

using Step = doip::ActivationStep;
using F = doip::ActivationFacts;

INSTANTIATE_TEST_SUITE_P(
    Cases, DoipActivation,
    ::testing::Values(
        ActivationCase{"Default", Facts(0x0E00, 0x00), Step::kActivate, 0x10},
        ActivationCase{"WwhObd", Facts(0x0E00, 0x01), Step::kActivate, 0x10},
        ActivationCase{"CentralSecurity", Facts(0x0E00, 0xE0), Step::kRespond, 0x06},
        // Today the activation type is checked before the source.
        ActivationCase{"UnknownSourceAndType", Unknown(Facts(0x0100, 0x42)), Step::kRespond, 0x06},
        ActivationCase{"UnknownSource", Unknown(Facts(0x0100, 0x00)), Step::kRespond, 0x00},
        ActivationCase{"AgainSameSource", ActiveFor(0x0E00, Facts(0x0E00, 0x00)), Step::kRespond,
                       0x10},
        ActivationCase{"AgainOtherSource", ActiveFor(0x0E11, Facts(0x0E12, 0x00)), Step::kRespond,
                       0x02},
        ActivationCase{"WhileChecking", With(Facts(0x0E00, 0x00), &F::activating), Step::kIgnore,
                       0},
        ActivationCase{"SourceElsewhere", With(Facts(0x0E10, 0x00), &F::sourceElsewhere),
                       Step::kCheckOther, 0},
        ActivationCase{"SocketsTaken", With(Facts(0x0E24, 0x00), &F::socketsTaken), Step::kCheckAll,
                       0},
        ActivationCase{"SourceElsewhereBeforeSockets",
                       With(With(Facts(0x0E10, 0x00), &F::socketsTaken), &F::sourceElsewhere),
                       Step::kCheckOther, 0}),
    [](const auto& row) { return std::string{row.param.name}; });

TEST(DoipDiagnosticMessage, AcknowledgementAndDelivery) {
    const Bytes data(4096, 0x22);
    const struct {
        const char* name;
        bool activated;
        std::uint16_t source;
        std::uint16_t target;
        std::size_t size;
        std::uint16_t type;
        Bytes payload;
        bool close;
        bool deliver;
        bool functional;
    } cases[] = {
        {"NotActivated",
         false,
         0x0E00,
         0x1010,
         3,
         0x8003,
         {0x10, 0x10, 0x0E, 0x00, 0x02},
         true,
         false,
         false},
        {"OtherSource",
         true,
         0x0E31,
         0x1010,
         3,
         0x8003,
         {0x10, 0x10, 0x0E, 0x31, 0x02},
         true,
         false,
         false},
        {"UnknownTarget",
         true,
         0x0E30,
         0x2222,
         3,
         0x8003,
         {0x22, 0x22, 0x0E, 0x30, 0x03},
         false,
         false,
         false},
        {"Physical",
         true,
         0x0E30,
         0x1010,
         3,
         0x8002,
         {0x10, 0x10, 0x0E, 0x30, 0x00},
         false,
         true,
         false},
        {"Functional",
         true,
         0x0E30,
         0xE400,
         3,
         0x8002,
         {0xE4, 0x00, 0x0E, 0x30, 0x00},
         false,
         true,
         true},
        {"Largest",
         true,
         0x0E30,
         0x1010,
         4095,
         0x8002,
         {0x10, 0x10, 0x0E, 0x30, 0x00},
         false,
         true,
         false},
        {"TooLarge",
         true,
         0x0E30,
         0x1010,
         4096,
         0x8003,
         {0x10, 0x10, 0x0E, 0x30, 0x04},
         false,
         false,
         false},
    };
    doip::DiagnosticFacts facts;
    facts.testerSource = 0x0E30;
    facts.logicalAddress = 0x1010;
    facts.functionalAddress = 0xE400;
    facts.maxUserData = 4095;
    for (const auto& c : cases) {
        facts.activated = c.activated;
        const doip::DiagnosticMessage message{c.source, c.target, data.data(), c.size};
        const auto verdict = doip::CheckDiagnosticMessage(message, facts);
        EXPECT_EQ(verdict.type, c.type) << c.name;
        EXPECT_EQ(verdict.payload, c.payload) << c.name;
        EXPECT_EQ(verdict.close, c.close) << c.name;
        EXPECT_EQ(verdict.deliver, c.deliver) << c.name;
        EXPECT_EQ(verdict.functional, c.functional) << c.name;
    }
}

}  // namespace
