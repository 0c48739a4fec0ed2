// The Diagnostic Manager's pure parts: DoIP framing and stream splitting, UDS request decoding,
// the turning of a handler's reply into a tester's bytes, and the configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "doip_codec.hpp"
#include "uds_codec.hpp"

namespace {

namespace doip = tdia::dm::doip;
namespace uds = tdia::dm::uds;
using Bytes = std::vector<std::uint8_t>;

TEST(DoipFrame, HeaderIsVersionInverseTypeAndLength) {
    EXPECT_EQ(doip::Frame(2, 0x8001, {0x0E, 0x00, 0x10, 0x10, 0x22, 0xF1, 0x90}),
              (Bytes{0x02, 0xFD, 0x80, 0x01, 0x00, 0x00, 0x00, 0x07, 0x0E, 0x00, 0x10, 0x10, 0x22,
                     0xF1, 0x90}));
    EXPECT_EQ(doip::RoutingActivationResponse(0x0E00, 0x1010, 0x10),
              (Bytes{0x0E, 0x00, 0x10, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(doip::DiagnosticAckPayload(0x1010, 0x0E00, 0x00),
              (Bytes{0x10, 0x10, 0x0E, 0x00, 0x00}));
}

struct HeaderCase {
    const char* name;
    Bytes header;
    bool tcp;
    bool accept;
    std::uint8_t code;
    bool close;
};

class DoipHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DoipHeader, Verdict) {
    const auto& c = GetParam();
    const auto header = doip::ParseHeader(c.header.data(), c.header.size());
    ASSERT_TRUE(header);
    const auto verdict = doip::CheckHeader(*header, c.tcp, 4104);
    EXPECT_EQ(verdict.accept, c.accept);
    if (!c.accept) {
        EXPECT_EQ(verdict.nackCode, c.code);
        EXPECT_EQ(verdict.close, c.close);
        // Dropped messages are skipped; the others end the connection.
        EXPECT_EQ(verdict.discard, !c.close);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoipHeader,
    ::testing::Values(
        HeaderCase{"Activation", {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 7}, true, true, 0, false},
        HeaderCase{
            "ActivationWithOem", {0x03, 0xFC, 0x00, 0x05, 0, 0, 0, 11}, true, true, 0, false},
        HeaderCase{"InverseWrong", {0x02, 0xFC, 0x00, 0x05, 0, 0, 0, 7}, true, false, 0x00, true},
        HeaderCase{"VersionUnknown", {0x01, 0xFE, 0x00, 0x05, 0, 0, 0, 7}, true, false, 0x00, true},
        HeaderCase{
            "DefaultVersionOnTcp", {0xFF, 0x00, 0x00, 0x05, 0, 0, 0, 7}, true, false, 0x00, true},
        HeaderCase{"DefaultVersionIdentification",
                   {0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0},
                   false,
                   true,
                   0,
                   false},
        HeaderCase{"UnknownType", {0x02, 0xFD, 0x12, 0x34, 0, 0, 0, 3}, true, false, 0x01, false},
        HeaderCase{"IdentificationOverTcp",
                   {0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0},
                   true,
                   false,
                   0x01,
                   false},
        HeaderCase{
            "TooLarge", {0x02, 0xFD, 0x80, 0x01, 0, 0, 0x10, 0x09}, true, false, 0x02, false},
        HeaderCase{
            "ActivationOf9Bytes", {0x02, 0xFD, 0x00, 0x05, 0, 0, 0, 9}, true, false, 0x04, true},
        HeaderCase{
            "DiagnosticWithoutData", {0x02, 0xFD, 0x80, 0x01, 0, 0, 0, 4}, true, false, 0x04, true},
        HeaderCase{
            "EidRequestOf5Bytes", {0x02, 0xFD, 0x00, 0x02, 0, 0, 0, 5}, false, false, 0x04, true}),
    [](const auto& row) { return std::string{row.param.name}; });

TEST(DoipStream, MessagesComeWholeHoweverTheyAreCut) {
    const auto first = doip::Frame(2, 0x0005, {0x0E, 0x00, 0x00, 0, 0, 0, 0});
    const auto second = doip::Frame(2, 0x8001, {0x0E, 0x00, 0x10, 0x10, 0x3E, 0x00});
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    doip::StreamReader reader{64, true};
    std::vector<Bytes> payloads;
    for (const auto byte : stream) {  // one byte at a time
        doip::StreamReader::Event event;
        EXPECT_EQ(reader.Feed(&byte, 1, event), 1U);
        if (event.kind == doip::StreamReader::Event::Kind::kMessage) {
            payloads.emplace_back(event.payload, event.payload + event.header.length);
        }
    }
    EXPECT_THAT(payloads, ::testing::ElementsAre(Bytes(first.begin() + 8, first.end()),
                                                 Bytes(second.begin() + 8, second.end())));
}

TEST(DoipStream, TooLargePayloadIsSkippedWithoutBeingHeld) {
    Bytes stream = doip::Frame(2, 0x8001, Bytes(1000, 0xAA));
    const auto next = doip::Frame(2, 0x0008, {0x0E, 0x00});
    stream.insert(stream.end(), next.begin(), next.end());
    doip::StreamReader reader{64, true};
    std::vector<std::pair<int, std::uint8_t>> events;
    std::size_t at = 0;
    while (at < stream.size()) {
        doip::StreamReader::Event event;
        at +=
            reader.Feed(stream.data() + at, std::min<std::size_t>(100, stream.size() - at), event);
        EXPECT_LE(reader.Buffered(), 2U * 64U + 8U);
        if (event.kind != doip::StreamReader::Event::Kind::kNone) {
            events.emplace_back(static_cast<int>(event.kind),
                                event.kind == doip::StreamReader::Event::Kind::kNack
                                    ? event.nackCode
                                    : static_cast<std::uint8_t>(event.header.type));
        }
    }
    EXPECT_THAT(events, ::testing::ElementsAre(::testing::Pair(2, 0x02), ::testing::Pair(1, 0x08)));
}

TEST(DoipIdentification, AnnouncementLayoutAndMatching) {
    doip::EntityIdentity identity;
    const std::string vin = "WTD0DM00000000042";
    std::copy(vin.begin(), vin.end(), identity.vin.begin());
    identity.vinKnown = true;
    identity.logicalAddress = 0x1010;
    identity.eid = {1, 2, 3, 4, 5, 6};
    identity.gid = {7, 8, 9, 10, 11, 12};
    Bytes expected(vin.begin(), vin.end());
    expected.insert(expected.end(),
                    {0x10, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00, 0x00});
    EXPECT_EQ(doip::VehicleAnnouncement(identity), expected);

    const Bytes eid{1, 2, 3, 4, 5, 6};
    const Bytes otherEid{1, 2, 3, 4, 5, 7};
    const Bytes vinBytes(vin.begin(), vin.end());
    EXPECT_TRUE(doip::IdentificationMatches(0x0001, nullptr, 0, identity));
    EXPECT_TRUE(doip::IdentificationMatches(0x0002, eid.data(), eid.size(), identity));
    EXPECT_FALSE(doip::IdentificationMatches(0x0002, otherEid.data(), otherEid.size(), identity));
    EXPECT_TRUE(doip::IdentificationMatches(0x0003, vinBytes.data(), vinBytes.size(), identity));

    // Without a VIN: not synchronised, and no request by VIN matches.
    identity.vinKnown = false;
    EXPECT_EQ(doip::VehicleAnnouncement(identity).back(), 0x10);
    EXPECT_FALSE(doip::IdentificationMatches(0x0003, vinBytes.data(), vinBytes.size(), identity));
}

struct RequestCase {
    const char* name;
    Bytes request;
    std::uint8_t nrc;  // 0: decoded
};

class UdsRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(UdsRequest, FormIsChecked) {
    const auto& c = GetParam();
    const auto decoded = uds::DecodeRequest(c.request.data(), c.request.size(), 3);
    EXPECT_EQ(decoded.nrc, c.nrc);
    EXPECT_EQ(decoded.request.has_value(), c.nrc == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdsRequest,
    ::testing::Values(RequestCase{"Empty", {}, 0x13}, RequestCase{"SessionAlone", {0x10}, 0x13},
                      RequestCase{"SessionTooLong", {0x10, 0x03, 0x00}, 0x13},
                      RequestCase{"Session", {0x10, 0x83}, 0},
                      RequestCase{"ReadOddLength", {0x22, 0xF1, 0x90, 0xF1}, 0x13},
                      RequestCase{"ReadFourDids", {0x22, 1, 1, 1, 2, 1, 3, 1, 4}, 0x13},
                      RequestCase{"ReadThreeDids", {0x22, 1, 1, 1, 2, 1, 3}, 0},
                      RequestCase{"RoutineWithoutId", {0x31, 0x01, 0x02}, 0x13},
                      RequestCase{"CommunicationControlWithoutType", {0x28, 0x03}, 0x13},
                      RequestCase{"ClearShortGroup", {0x14, 0xFF, 0xFF}, 0x13},
                      RequestCase{"DtcInfoUnknownSub", {0x19, 0x42}, 0x12},
                      RequestCase{"DtcExtendedShort", {0x19, 0x06, 0x00, 0x30, 0x10}, 0x13},
                      RequestCase{"Unserved", {0x2E, 0xF1, 0x90, 0x00}, 0x11}),
    [](const auto& row) { return std::string{row.param.name}; });

TEST(UdsRequestParts, AreTheRequestsOwnBytes) {
    const Bytes read{0x22, 0xF1, 0x90, 0x01, 0xAF};
    const auto decoded = uds::DecodeRequest(read.data(), read.size(), 16);
    ASSERT_TRUE(decoded.request);
    EXPECT_THAT(decoded.request->identifiers, ::testing::ElementsAre(0xF190, 0x01AF));

    const Bytes suppressed{0x3E, 0x80};
    const auto present = uds::DecodeRequest(suppressed.data(), suppressed.size(), 16);
    ASSERT_TRUE(present.request);
    EXPECT_EQ(present.request->subFunction, 0x00);
    EXPECT_TRUE(present.request->suppressPositive);

    const Bytes key{0x27, 0x04, 0xC4, 0x7B, 0x20, 0x9D};
    const auto security = uds::DecodeRequest(key.data(), key.size(), 16);
    ASSERT_TRUE(security.request);
    EXPECT_EQ(security.request->data, (Bytes{0xC4, 0x7B, 0x20, 0x9D}));

    const Bytes extended{0x19, 0x06, 0x06, 0x09, 0x18, 0xFF};
    const auto dtc = uds::DecodeRequest(extended.data(), extended.size(), 16);
    ASSERT_TRUE(dtc.request);
    EXPECT_EQ(dtc.request->dtc, 0x060918U);
    EXPECT_EQ(dtc.request->mask, 0xFF);
}

TEST(UdsReply, LengthsOfArraysAndVectorsAreDropped) {
    // One byte, a 16-bit number, then a byte vector of 3 as the runtime encodes them.
    const Bytes reply{0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43};
    EXPECT_EQ(uds::ReplyToUds(reply.data(), reply.size(), {1, 2, 0}),
              (Bytes{0x07, 0x00, 0x01, 0x41, 0x42, 0x43}));
    // Too short, bytes left over, a length beyond the end: refused.
    EXPECT_FALSE(uds::ReplyToUds(reply.data(), 2, {1, 2}));
    EXPECT_FALSE(uds::ReplyToUds(reply.data(), reply.size(), {1, 2}));
    const Bytes lying{0x00, 0x00, 0x01, 0x00, 0x41};
    EXPECT_FALSE(uds::ReplyToUds(lying.data(), lying.size(), {0}));
}

TEST(DmConfig, ReadsHexTextsAndRefusesWhatIsWrong) {
    const auto config = tdia::dm::ParseConfig(R"({
        "doip": {"logical_address": "0x2020", "eid": "01 02 03 04 05 06",
                 "testers": [{"first": "0x0E80", "last": "0x0E8F"}]},
        "uds": {"service_validation": {"service": "s", "instance": "i", "requests": ["10 02", "28"]}},
        "data_identifiers": [{"did": "0xF190", "service": "d", "instance": "1", "read": 1,
                              "cancel": 0, "output": [0], "sessions": [1], "security": 0},
                             {"did": "0x0101", "service": "d", "instance": "1", "read": 1,
                              "cancel": 0, "output": [4]}],
        "dtc": {"monitors": ["12304", "395544"]}
    })");
    EXPECT_EQ(config.logicalAddress, 0x2020);
    EXPECT_EQ(config.eid, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(config.TesterKnown(0x0E85));
    EXPECT_FALSE(config.TesterKnown(0x0E00));
    const Bytes programming{0x10, 0x02};
    const Bytes extended{0x10, 0x03};
    const Bytes communication{0x28, 0x01, 0x01};
    EXPECT_TRUE(config.Validated(programming.data(), programming.size()));
    EXPECT_FALSE(config.Validated(extended.data(), extended.size()));
    EXPECT_TRUE(config.Validated(communication.data(), communication.size()));
    ASSERT_EQ(config.dataIdentifiers.count(0xF190), 1U);
    EXPECT_EQ(config.dataIdentifiers.at(0xF190).read.service, "d");
    // An entry that names no sessions may be used in every one, without security.
    ASSERT_EQ(config.dataIdentifiers.count(0x0101), 1U);
    EXPECT_EQ(config.dataIdentifiers.at(0x0101).access.sessions,
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(config.dataIdentifiers.at(0x0101).access.security, 0);

    for (const char* wrong :
         {R"({"doip": {"eid": "01 02 03"}})", R"({"doip": {"logical_address": "0x12345"}})",
          R"({"dtc": {"monitors": ["16777216"]}})", R"({"doip": {"max_payload": 8}})",
          R"({"doip": {"logical_address": -1}})", R"({"uds": {"ecu_reset_types": [1, 4]}})",
          "not json"}) {
        EXPECT_THROW(tdia::dm::ParseConfig(wrong), std::runtime_error) << wrong;
    }
}

}  // namespace
