/*
 * Tests a SOME/IP-style serializer and message header codec by exact bytes: plain values, strings,
 * vectors, arrays and maps, plain records, tag-length-value records, the 16-byte message header,
 * every truncation of valid input, and the reader's and writer's length handling. Each decode
 * failure is turned into a "<kind>: <text>" string by Failure and compared with constants built
 * from the serializer's own message texts, so a test checks both the exception type and which
 * check fired. Parameterized suites print and name each case by its name field, through PrintTo
 * and the name lambda, instead of by a dump of its bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "support/someip_records.hpp"

namespace {

namespace ser = px::com::someip::serialization;
using px::com::someip::DecodeHeader;
using px::com::someip::EncodeMessage;
using px::com::someip::MessageHeader;
using px::com::someip::MessageType;
using tdia::test::someip::Clamps;
using tdia::test::someip::Info;
using tdia::test::someip::Labels;
using tdia::test::someip::ListOfIds;
using tdia::test::someip::ReturnType;
using tdia::test::someip::ValuesOutput;
using tdia::test::someip::ValuesResult;
using Bytes = std::vector<std::uint8_t>;

// What decoding threw, as "<kind>: <text>", or empty when it succeeded.
std::string Failure(const std::function<void()>& decode) {
    // The catch order matters: std::out_of_range derives from std::logic_error, not
    // std::runtime_error, so it has its own branch ahead of the general std::exception one.
    // Anything not derived from std::exception is not caught here and fails the test outright.
    try {
        decode();
        return "";
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("exception: ") + error.what();
    }
}

std::string OutOfRange(const char* text) {
    return std::string("out_of_range: ") + text;
}
// kTooSmall is what a read past the end of a record region reports, and kBeyondEnd is what a read
// past any other region or past the whole buffer reports; the region tests below show which region
// decides.
const std::string kTooSmall = OutOfRange(ser::kRecordTooSmall);
const std::string kBeyondEnd = OutOfRange(ser::kReadBeyondEnd);
const std::string kArrayMismatch = OutOfRange(ser::kArrayLengthMismatch);
// The wire-type mismatch is a runtime_error, not an out_of_range, so a truncation test can never
// mistake it for a cut.
const std::string kWireType = std::string("runtime_error: ") + ser::kInvalidWireType;

// Value-initializes T and decodes one value from the front of wire; it does not check that the
// reader ended, so trailing bytes are accepted, and any exception reaches the caller.
template <class T>
T Decode(const Bytes& wire) {
    ser::Deserializer in{wire};
    T value{};
    ser::deserialize(in, value);
    return value;
}

// Each instantiation is a plain function of the bytes, so it can be stored as the function pointer
// in FailureCase.
template <class T>
std::string DecodeFailure(const Bytes& wire) {
    return Failure([&] { Decode<T>(wire); });
}

// Joins parts in the given order, so a wire can be written as length, fixed bytes and text pieces.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The string's characters alone, with no length prefix and no terminator.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Encodes value, compares with wire byte for byte, and decodes wire back to value.
template <class T>
void ExpectWire(const char* name, const T& value, const Bytes& wire) {
    // Three checks in one: the encoder writes exactly wire, the decoder rebuilds an equal value,
    // and the decoder consumes all of wire, so encoder and decoder agree on every byte.
    // ASSERT_NO_THROW leaves only this call, and the test goes on with the next case.
    SCOPED_TRACE(name);
    EXPECT_EQ(ser::encode(value), wire);
    ser::Deserializer in{wire};
    T decoded{};
    ASSERT_NO_THROW(ser::deserialize(in, decoded));
    EXPECT_TRUE(decoded == value);
    EXPECT_TRUE(in.at_end());
}

// Passing {} for either argument leaves that member absent, which the TLV encoder then does not
// write at all.
Clamps MakeClamps(qm::com::optional<std::uint32_t> id, qm::com::optional<bool> state) {
    Clamps clamps;
    clamps.clampId = id;
    clamps.clampState = state;
    return clamps;
}

// Seventeen characters, which is why its length appears as 0x11 in the array and Info wires below.
const std::string kVin = "WDB2030461A123456";

// Sets every Info member, so the full-info wire has one tagged member for each.
Info FullInfo() {
    Info info;
    info.elementId = 1U;
    info.first = 2U;
    info.second = 3U;
    info.flag = true;
    info.fourth = 4U;
    info.vin = kVin;
    return info;
}

// ---------------------------------------------------------------------------------------------
// Values outside records

enum class Mode : std::uint32_t { kOff = 0, kOn = 0x01020304 };

// All integers are big-endian, negative ones two's complement, the enumeration goes as its 32-bit
// underlying value, floats as IEEE bytes, and a string as a 4-byte length followed by its
// characters with no terminator.
TEST(SomeipValues, EncodeAndDecodeByteForByte) {
    ExpectWire("u8", std::uint8_t{0xAB}, {0xAB});
    ExpectWire("u16", std::uint16_t{0x1234}, {0x12, 0x34});
    ExpectWire("u32", std::uint32_t{0x12345678}, {0x12, 0x34, 0x56, 0x78});
    ExpectWire("u64", std::uint64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8});
    ExpectWire("negative i16", std::int16_t{-2}, {0xFF, 0xFE});
    ExpectWire("negative i32", std::int32_t{-2}, {0xFF, 0xFF, 0xFF, 0xFE});
    ExpectWire("true", true, {0x01});
    ExpectWire("false", false, {0x00});
    ExpectWire("32-bit enumeration", Mode::kOn, {0x01, 0x02, 0x03, 0x04});
    ExpectWire("float", 1.5F, {0x3F, 0xC0, 0x00, 0x00});
    ExpectWire("double", -2.0, {0xC0, 0, 0, 0, 0, 0, 0, 0});
    ExpectWire("string", std::string{"AB"}, {0, 0, 0, 2, 'A', 'B'});
    ExpectWire("empty string", std::string{}, {0, 0, 0, 0});
    // A vector's length prefix counts bytes, not elements: two u16 elements give 4.
    ExpectWire("vector of u16", std::vector<std::uint16_t>{1, 0x0203},
               {0, 0, 0, 4, 0x00, 0x01, 0x02, 0x03});
    // "a" takes 4 + 1 = 5 bytes and "" takes 4, so the outer length is 9.
    ExpectWire("vector of strings", std::vector<std::string>{"a", ""},
               {0, 0, 0, 9, 0, 0, 0, 1, 'a', 0, 0, 0, 0});
    // A fixed std::array also carries a 4-byte byte-length prefix, here 2 × 2 = 4.
    ExpectWire("array of u16", std::array<std::uint16_t, 2>{7, 8}, {0, 0, 0, 4, 0, 7, 0, 8});
    // Keys and values go as strings in the map's order: "k", "v" and "x" take 5 bytes each and ""
    // takes 4, giving 19.
    ExpectWire("map", std::map<std::string, std::string>{{"k", "v"}, {"x", ""}},
               {0, 0, 0, 19, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v', 0, 0, 0, 1, 'x', 0, 0, 0, 0});
}

// std::copy fills all 17 bytes only because kVin has exactly 17 characters; the length 0x11 is
// written even though the array size is fixed.
TEST(SomeipValues, SeventeenByteArrayGoesAsLengthAndBytes) {
    std::array<std::uint8_t, 17> vin{};
    std::copy(kVin.begin(), kVin.end(), vin.begin());
    ExpectWire("17-byte array", vin, Concat({{0x00, 0x00, 0x00, 0x11}, Text(kVin)}));
}

// encode with several arguments writes them one after another: the byte vector gets its 3-byte
// length prefix and the trailing u8 argument is appended bare, with no length of its own.
TEST(SomeipValues, ComAlivePayloads) {
    const Bytes payload{0x00, 0x30, 0x00};
    EXPECT_EQ(ser::encode(payload, std::uint8_t{2}),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x30, 0x00, 0x02}));
    EXPECT_EQ(ser::encode(payload), (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x30, 0x00}));

    // Decoding reads the same two values in the same order and must end exactly at the last byte.
    const Bytes request{0x00, 0x00, 0x00, 0x03, 0x00, 0x30, 0x00, 0x02};
    ser::Deserializer in{request};
    Bytes decoded;
    std::uint8_t argument = 0;
    ser::deserialize(in, decoded);
    ser::deserialize(in, argument);
    EXPECT_EQ(decoded, payload);
    EXPECT_EQ(argument, 2);
    EXPECT_TRUE(in.at_end());
}

// The wire length 4 holds a single u32, 9, so the old three elements must be dropped rather than
// added to.
TEST(SomeipValues, DecodingReplacesThePreviousContent) {
    const Bytes wire{0, 0, 0, 4, 0, 0, 0, 9};
    std::vector<std::uint32_t> numbers{1, 2, 3};
    ser::Deserializer in{wire};
    ser::deserialize(in, numbers);
    EXPECT_THAT(numbers, ::testing::ElementsAre(9U));

    std::map<std::string, std::string> map{{"old", "value"}};
    // A zero-length map must empty a map that already had an entry.
    const Bytes emptyMap{0, 0, 0, 0};
    ser::Deserializer empty{emptyMap};
    ser::deserialize(empty, map);
    EXPECT_TRUE(map.empty());
}

// One malformed-input case: the decode function to run, the bytes it gets, and the failure string
// it must produce.
struct FailureCase {
    const char* name;
    std::string (*decode)(const Bytes&);
    Bytes wire;
    std::string failure;
};

// gtest calls this to describe a failing parameter, so reports show the case name rather than the
// raw bytes.
void PrintTo(const FailureCase& test, std::ostream* os) {
    *os << test.name;
}

class SomeipMalformedValue : public ::testing::TestWithParam<FailureCase> {};

// Equality on the failure string pins both the exception type and which bounds check fired.
TEST_P(SomeipMalformedValue, FailsWithoutReadingOutside) {
    EXPECT_EQ(GetParam().decode(GetParam().wire), GetParam().failure);
}

// Each auto here deduces a function pointer to one DecodeFailure instantiation.
const auto kString = DecodeFailure<std::string>;
const auto kU32Vector = DecodeFailure<std::vector<std::uint32_t>>;
const auto kVinArray = DecodeFailure<std::array<std::uint8_t, 17>>;
const auto kU16Array = DecodeFailure<std::array<std::uint16_t, 2>>;
const auto kStringMap = DecodeFailure<std::map<std::string, std::string>>;

// HugeLength cases claim nearly 4 GiB with a byte or a few present and must fail as past the end.
// U32VectorElementPastRegion: length 6 holds one u32 and two more bytes, so the second element
// crosses the vector's own region though the buffer still has bytes. A 17-byte array with length
// 16 or 18 reports an array mismatch rather than a bounds error. MapValuePastRegion: length 9
// covers "k" (5) and the value's length field (4), so reading 'v' leaves the map's region even
// though 'v' is in the buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SomeipMalformedValue,
    ::testing::Values(
        FailureCase{"StringEmptyBuffer", kString, {}, kBeyondEnd},
        FailureCase{"StringLengthCut", kString, {0, 0, 0}, kBeyondEnd},
        FailureCase{"StringPastEnd", kString, {0, 0, 0, 3, 'a', 'b'}, kBeyondEnd},
        FailureCase{"StringHugeLength", kString, {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, kBeyondEnd},
        FailureCase{"U32VectorElementPastRegion",
                    kU32Vector,
                    {0, 0, 0, 6, 0, 0, 0, 1, 0, 2, 0, 0},
                    kBeyondEnd},
        FailureCase{
            "U32VectorHugeLength", kU32Vector, {0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 1}, kBeyondEnd},
        FailureCase{"VinArrayOneByteShort", kVinArray,
                    Concat({{0, 0, 0, 16}, Bytes(16, 0x41), Bytes{0x42}}), kArrayMismatch},
        FailureCase{"VinArrayOneByteLong", kVinArray, Concat({{0, 0, 0, 18}, Bytes(18, 0x41)}),
                    kArrayMismatch},
        FailureCase{"U16ArrayElementMissing", kU16Array, {0, 0, 0, 2, 0, 7}, kBeyondEnd},
        FailureCase{
            "U16ArrayExtraElement", kU16Array, {0, 0, 0, 6, 0, 7, 0, 8, 0, 9}, kArrayMismatch},
        FailureCase{"MapValueMissing", kStringMap, {0, 0, 0, 5, 0, 0, 0, 1, 'k'}, kBeyondEnd},
        FailureCase{"MapValuePastRegion",
                    kStringMap,
                    {0, 0, 0, 9, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v'},
                    kBeyondEnd}),
    [](const ::testing::TestParamInfo<FailureCase>& test) { return test.param.name; });

// ---------------------------------------------------------------------------------------------
// Plain records: the data-distribution request and reply

ValuesResult SampleResult() {
    // Each member has a distinct value, so a member written out of place or with the wrong width
    // shows in the byte comparison.
    ValuesResult result;
    result.first = 0x01020304;
    result.second = 0x05060708;
    result.hashvalue = 0x1122334455667788;
    result.third = 0x0A0B0C0D;
    result.diagnosticData = {0xDE, 0xAD};
    result.diagReturnType = ReturnType::kBusy;
    return result;
}

// The reply's members after the record length.
const Bytes kResultMembers{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x22,
                           0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x0A, 0x0B, 0x0C, 0x0D,
                           0x00, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0x00, 0x00, 0x00, 0x02};

// The namespace u32 goes first, then the ListOfIds record with its own 4-byte length, then the
// vector's byte length, and each id as a big-endian u64.
TEST(SomeipPlainRecord, RequestCarriesNamespaceListLengthVectorLengthAndIds) {
    ListOfIds one;
    one.ids = {0xF190};
    EXPECT_EQ(ser::encode(std::uint32_t{0x00000102}, one),
              (Bytes{0x00, 0x00, 0x01, 0x02,                             // namespace
                     0x00, 0x00, 0x00, 0x0C,                             // list record: 4 + 8
                     0x00, 0x00, 0x00, 0x08,                             // vector: 8
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x90}));  // the DID

    // With two ids the vector holds 2 × 8 = 16 bytes (0x10) and the record 4 + 16 = 20 (0x14).
    ListOfIds two;
    two.ids = {0x0102030405060708, 0xF1A0};
    const Bytes wire{0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04,
                     0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0xA0};
    ExpectWire("two DIDs", two, wire);
}

// The reply's members are 4 + 4 + 8 + 4 bytes of integers, 4 + 2 for diagnosticData and 4 for
// diagReturnType: 30 bytes, 0x1E.
TEST(SomeipPlainRecord, ReplyGoesAsRecordLengthAndMembers) {
    ValuesOutput output;
    output.result = SampleResult();
    const Bytes wire = Concat({{0x00, 0x00, 0x00, 0x1E}, kResultMembers});

    ser::Serializer out;
    // serialize_members writes the members of output itself without an outer length; the only
    // length on the wire is the result record's.
    ser::serialize_members(out, output);
    EXPECT_EQ(out.data(), wire);

    ValuesOutput decoded;
    ser::Deserializer in{wire};
    ser::deserialize_members(in, decoded);
    EXPECT_TRUE(decoded == output);
    EXPECT_TRUE(in.at_end());
}

TEST(SomeipPlainRecord, ReplyRecordLengthFourBytesShortIsRecordTooSmall) {
    // A record length of 26 ends the region four bytes early, so the last member, diagReturnType,
    // overruns the record and reports kTooSmall.
    const Bytes wire = Concat({{0x00, 0x00, 0x00, 0x1A}, kResultMembers});
    ValuesOutput decoded;
    EXPECT_EQ(Failure([&] {
                  ser::Deserializer in{wire};
                  ser::deserialize_members(in, decoded);
              }),
              kTooSmall);
}

// A record length of 34 covers four more bytes than the members use; the decoder must skip them
// and leave the reader at the 0x5A marker.
TEST(SomeipPlainRecord, ReplyRecordLengthFourBytesLongSkipsTheExtraBytes) {
    // The marker after the record shows that reading goes on behind the whole record.
    const Bytes wire = Concat(
        {{0x00, 0x00, 0x00, 0x22}, kResultMembers, {0xEE, 0xEE, 0xEE, 0xEE}, {0, 0, 0, 0x5A}});
    ValuesOutput decoded;
    ser::Deserializer in{wire};
    ser::deserialize_members(in, decoded);
    EXPECT_TRUE(decoded.result == SampleResult());
    EXPECT_EQ(in.read_u32(), 0x5AU);
    EXPECT_TRUE(in.at_end());
}

TEST(SomeipPlainRecord, MembersPastTheRecordAndRecordsPastTheData) {
    // "vector past record": a vector length of 9 inside a record with 4 bytes left overruns the
    // record, so kTooSmall. "element past vector": the vector's 4 bytes are inside the record, but
    // the 8-byte id overruns the vector region, which is not a record, so kBeyondEnd. "record past
    // data": a record length of 13 claims one more byte than the 12 that follow.
    const struct {
        const char* name;
        Bytes wire;
        std::string failure;
    } cases[] = {
        // The vector inside the record claims more than the record holds.
        {"vector past record", {0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, kTooSmall},
        // The vector fits the record, but its last element does not fit the vector.
        {"element past vector", {0, 0, 0, 12, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1}, kBeyondEnd},
        {"record past data", {0, 0, 0, 13, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}, kBeyondEnd},
        {"record length cut", {0, 0, 0}, kBeyondEnd},
    };
    // The failure is streamed with the case name, since this loop has no SCOPED_TRACE.
    for (const auto& test : cases) {
        EXPECT_EQ(DecodeFailure<ListOfIds>(test.wire), test.failure) << test.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Tag-length-value records

TEST(SomeipTlvRecord, ClampsEncodeWithTagsAndRecordLengths) {
    // Each tag is two bytes: 0x2000 marks a 4-byte member with data id 0 and 0x0001 a 1-byte
    // member with data id 1. Record length 9 = 6 + 3; vector length 13 = 4 + 9.
    ExpectWire("one element", std::vector<Clamps>{MakeClamps(1U, true)},
               {0x00, 0x00, 0x00, 0x0D,              // vector length
                0x00, 0x00, 0x00, 0x09,              // record length
                0x20, 0x00, 0x00, 0x00, 0x00, 0x01,  // clampId
                0x00, 0x01, 0x01});                  // clampState
    // An absent clampId is left out entirely: the record holds only the 3-byte clampState, and the
    // vector 4 + 3 = 7.
    ExpectWire("absent member not written", std::vector<Clamps>{MakeClamps({}, false)},
               {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00});
    // An empty vector is its zero length alone, with no records.
    ExpectWire("empty vector", std::vector<Clamps>{}, {0x00, 0x00, 0x00, 0x00});
}

TEST(SomeipTlvRecord, InfoEncodesEveryMemberAndTheVinWithItsOwnLength) {
    // Five fixed members take 6 + 6 + 6 + 3 + 6 = 27 bytes; the vin's tag 0x7005 is followed by a
    // 4-byte length 0x11 and 17 characters, 23 bytes, so the record is 50 (0x32) and the vector 54
    // (0x36).
    const Bytes record = Concat({{0x20, 0x00, 0x00, 0x00, 0x00, 0x01,  //
                                  0x20, 0x01, 0x00, 0x00, 0x00, 0x02,  //
                                  0x20, 0x02, 0x00, 0x00, 0x00, 0x03,  //
                                  0x00, 0x03, 0x01,                    //
                                  0x20, 0x04, 0x00, 0x00, 0x00, 0x04,  //
                                  0x70, 0x05, 0x00, 0x00, 0x00, 0x11},
                                 Text(kVin)});
    ExpectWire("full info", std::vector<Info>{FullInfo()},
               Concat({{0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00, 0x32}, record}));

    // Only elementId and vin are set: 6 + (2 + 4 + 1) = 13 for the record and 17 for the vector.
    Info sparse;
    sparse.elementId = 1U;
    sparse.vin = "V";
    ExpectWire("element id and vin", std::vector<Info>{sparse},
               {0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x0D, 0x20, 0x00, 0x00,
                0x00, 0x00, 0x01, 0x70, 0x05, 0x00, 0x00, 0x00, 0x01, 'V'});
}

TEST(SomeipTlvRecord, LengthFieldWidthFollowsTheTagsWireType) {
    // The tag's wire type sets the length field's width: 5 uses 1 byte, 6 uses 2, 4 uses 4, and 3
    // is a fixed 8-byte value with no length. The record is 5 + 7 + 10 + 10 = 32 bytes (0x20).
    Labels labels;
    labels.name = "ab";
    labels.data = Bytes{1, 2, 3};
    labels.digest = std::array<std::uint8_t, 4>{9, 8, 7, 6};
    labels.stamp = 0x0102030405060708U;
    ExpectWire("labels", labels,
               {0x00, 0x00, 0x00, 0x20,                                      // record length
                0x50, 0x00, 0x02, 'a',  'b',                                 // 1-byte length
                0x60, 0x01, 0x00, 0x03, 0x01, 0x02, 0x03,                    // 2-byte length
                0x40, 0x02, 0x00, 0x00, 0x00, 0x04, 0x09, 0x08, 0x07, 0x06,  // 4-byte length
                0x30, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});

    // A name of 256 bytes cannot fit the 1-byte length of wire type 5, so encoding throws
    // length_error; 255 fits, giving record length 4 + tag 2 + length 1 + 255 characters, with no
    // unset member written.
    Labels longName;
    longName.name = std::string(256, 'x');
    EXPECT_THROW(ser::encode(longName), std::length_error);
    longName.name = std::string(255, 'x');
    EXPECT_EQ(ser::encode(longName).size(), 4U + 3U + 255U);
}

TEST(SomeipTlvRecord, FixedArrayMemberWithAnotherLengthFails) {
    // The digest member claims 3 bytes while its C++ type is a 4-byte array, so decoding fails
    // with an array mismatch and not a bounds error.
    const Bytes wire{0x00, 0x00, 0x00, 0x09, 0x40, 0x02, 0x00, 0x00, 0x00, 0x03, 0x09, 0x08, 0x07};
    EXPECT_EQ(DecodeFailure<Labels>(wire), kArrayMismatch);
}

// The 5 already in clampId must be cleared, because the wire's record carries only clampState.
TEST(SomeipTlvRecord, DecodingClearsMembersThatAreNotSent) {
    Clamps clamps = MakeClamps(5U, false);
    const Bytes wire{0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x01};
    ser::Deserializer in{wire};
    ser::deserialize(in, clamps);
    EXPECT_FALSE(clamps.clampId.has_value());
    EXPECT_EQ(clamps.clampState, qm::com::optional<bool>{true});
}

// One decode case for a vector of Clamps: expected is compared only when failure is empty.
struct ClampsCase {
    const char* name;
    Bytes wire;
    std::vector<Clamps> expected;
    std::string failure;  // empty: decodes to expected
};

void PrintTo(const ClampsCase& test, std::ostream* os) {
    *os << test.name;
}

class SomeipClampsDecode : public ::testing::TestWithParam<ClampsCase> {};

// The assignment runs inside Failure, so decoded stays empty when decoding throws.
TEST_P(SomeipClampsDecode, ReadsMembersInMemberOrder) {
    const auto& param = GetParam();
    std::vector<Clamps> decoded;
    EXPECT_EQ(Failure([&] { decoded = Decode<std::vector<Clamps>>(param.wire); }), param.failure);
    if (param.failure.empty()) {
        EXPECT_TRUE(decoded == param.expected);
    }
}

// Members are read in declaration order. In LaterMemberFirst, clampState (id 1) comes first, so
// clampId can no longer be taken and its later tag is skipped with the leftovers. In
// EarlierMemberEndsRecord, a second id 0 closes the first element, its following clampState is
// dropped, and the next element starts at its own record length. BoolIsBitZero: 0x03 reads true
// and 0x02 reads false. ClampIdPastRecordEnd: a record of 5 cannot hold the 6-byte clampId.
// RecordPastVectorEnd: the 13-byte record exceeds the vector's 12 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SomeipClampsDecode,
    ::testing::Values(
        ClampsCase{"InOrder",
                   {0, 0, 0, 0x0D, 0, 0, 0, 0x09, 0x20, 0x00, 0, 0, 0, 1, 0x00, 0x01, 0x01},
                   {MakeClamps(1U, true)},
                   ""},
        ClampsCase{"TwoElements",
                   {0,    0,    0, 0x1A, 0, 0,    0,    0x09, 0x20, 0x00, 0, 0, 0,    1,    0x00,
                    0x01, 0x01, 0, 0,    0, 0x09, 0x20, 0x00, 0,    0,    0, 2, 0x00, 0x01, 0x00},
                   {MakeClamps(1U, true), MakeClamps(2U, false)},
                   ""},
        // Data id 1 first: clampId is given up for it, and the later id 0 is left over.
        ClampsCase{"LaterMemberFirst",
                   {0, 0, 0, 0x0D, 0, 0, 0, 0x09, 0x00, 0x01, 0x01, 0x20, 0x00, 0, 0, 0, 1},
                   {MakeClamps({}, true)},
                   ""},
        ClampsCase{"UnknownDataId9Skipped",
                   {0, 0, 0,    0x13, 0,    0,    0,    0x0F, 0x20, 0x00, 0,   0,
                    0, 1, 0x20, 0x09, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x01, 0x01},
                   {MakeClamps(1U, true)},
                   ""},
        // A second clampId ends the record; the clampState after it belongs to no one, and
        // the next record is read from its own start.
        ClampsCase{
            "EarlierMemberEndsRecord",
            {0, 0, 0,    0x20, 0,    0, 0, 0x0F, 0x20, 0x00, 0,    0, 0, 1, 0x20, 0x00, 0,    0,
             0, 7, 0x00, 0x01, 0x01, 0, 0, 0,    0x09, 0x20, 0x00, 0, 0, 0, 2,    0x00, 0x01, 0x00},
            {MakeClamps(1U, {}), MakeClamps(2U, false)},
            ""},
        ClampsCase{
            "BoolIsBitZero",
            {0, 0, 0, 0x0E, 0, 0, 0, 0x03, 0x00, 0x01, 0x03, 0, 0, 0, 0x03, 0x00, 0x01, 0x02},
            {MakeClamps({}, true), MakeClamps({}, false)},
            ""},
        ClampsCase{
            "LeftoverBytesSkipped",
            {0,    0,    0,    0x1C, 0, 0, 0,    0x0B, 0x20, 0x00, 0, 0, 0, 1,    0x00, 0x01,
             0x01, 0xEE, 0xEE, 0,    0, 0, 0x09, 0x20, 0x00, 0,    0, 0, 2, 0x00, 0x01, 0x00},
            {MakeClamps(1U, true), MakeClamps(2U, false)},
            ""},
        ClampsCase{"EmptyVector", {0, 0, 0, 0}, {}, ""},
        ClampsCase{"EmptyRecord", {0, 0, 0, 4, 0, 0, 0, 0}, {MakeClamps({}, {})}, ""},
        ClampsCase{"ClampIdWithWireType3",
                   {0, 0, 0, 0x0E, 0, 0, 0, 0x0A, 0x30, 0x00, 0, 0, 0, 0, 0, 0, 0, 1},
                   {},
                   kWireType},
        ClampsCase{"ClampStateWithWireType2",
                   {0, 0, 0, 0x0A, 0, 0, 0, 0x06, 0x20, 0x01, 0, 0, 0, 1},
                   {},
                   kWireType},
        ClampsCase{"ClampIdPastRecordEnd",
                   {0, 0, 0, 0x0A, 0, 0, 0, 0x05, 0x20, 0x00, 0, 0, 0, 1},
                   {},
                   kTooSmall},
        ClampsCase{"TagCutByRecordEnd",
                   {0, 0, 0, 0x0B, 0, 0, 0, 0x07, 0x20, 0x00, 0, 0, 0, 1, 0x00},
                   {},
                   kTooSmall},
        ClampsCase{"UnknownMemberPastRecordEnd",
                   {0, 0, 0, 0x0B, 0, 0, 0, 0x07, 0x70, 0x09, 0, 0, 0, 0x10, 0xAA},
                   {},
                   kTooSmall},
        ClampsCase{"RecordPastVectorEnd",
                   {0, 0, 0, 0x0C, 0, 0, 0, 0x09, 0x20, 0x00, 0, 0, 0, 1, 0x00, 0x01, 0x01},
                   {},
                   kBeyondEnd},
        ClampsCase{"VectorPastDataEnd",
                   {0, 0, 0, 0x0E, 0, 0, 0, 0x09, 0x20, 0x00, 0, 0, 0, 1, 0x00, 0x01, 0x01},
                   {},
                   kBeyondEnd},
        ClampsCase{"HugeVectorLength", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, {}, kBeyondEnd}),
    [](const ::testing::TestParamInfo<ClampsCase>& test) { return test.param.name; });

// An unknown member between clampId and clampState, of every wire type: skipped by its size.
struct UnknownMember {
    const char* name;
    Bytes member;
};

void PrintTo(const UnknownMember& test, std::ostream* os) {
    *os << test.name;
}

class SomeipUnknownMember : public ::testing::TestWithParam<UnknownMember> {};

// clampId, the unknown member, then clampState; the decoder must skip the unknown member by its
// size alone and still find clampState afterwards.
TEST_P(SomeipUnknownMember, IsSkippedByItsWireTypeAndLength) {
    const Bytes content = Concat({{0x20, 0x00, 0, 0, 0, 1}, GetParam().member, {0x00, 0x01, 0x01}});
    // Every content here is under 256 bytes, so its size fits the low byte of the 4-byte record
    // length.
    const auto size = static_cast<std::uint8_t>(content.size());
    const Bytes wire = Concat({{0, 0, 0, size}, content});
    Clamps decoded;
    ASSERT_EQ(Failure([&] { decoded = Decode<Clamps>(wire); }), "");
    EXPECT_TRUE(decoded == MakeClamps(1U, true));
}

// Wire types 0 to 3 are skipped as fixed 1, 2, 4 and 8 bytes; 4 and 7 by a 4-byte length, 5 by a
// 1-byte one, and 6 by a 2-byte one. Bytes inside a length-delimited member that look like tags,
// such as 0x2001, must not be read as members. In ReservedBitSet, 0xA009 carries wire type 2 and
// data id 9.
INSTANTIATE_TEST_SUITE_P(
    EveryWireType, SomeipUnknownMember,
    ::testing::Values(UnknownMember{"OneByte", {0x00, 0x09, 0xAA}},
                      UnknownMember{"TwoBytes", {0x10, 0x09, 0xAA, 0xBB}},
                      UnknownMember{"FourBytes", {0x20, 0x09, 1, 2, 3, 4}},
                      UnknownMember{"EightBytes", {0x30, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}},
                      UnknownMember{"LengthOf4BytesType4", {0x40, 0x09, 0, 0, 0, 2, 0x20, 0x01}},
                      UnknownMember{"LengthOf1Byte", {0x50, 0x09, 0x03, 0x00, 0x01, 0x00}},
                      UnknownMember{"LengthOf2Bytes", {0x60, 0x09, 0x00, 0x02, 0x20, 0x00}},
                      UnknownMember{"LengthOf4BytesType7", {0x70, 0x09, 0, 0, 0, 1, 0x00}},
                      // Bit 15 is reserved; the data id alone decides.
                      UnknownMember{"ReservedBitSet", {0xA0, 0x09, 1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<UnknownMember>& test) { return test.param.name; });

struct InfoCase {
    const char* name;
    // The test prefixes the record length as a single low byte, so record must stay under 256
    // bytes.
    Bytes record;  // the record's content; the test adds the record length
    std::string vin;
    std::string failure;
};

void PrintTo(const InfoCase& test, std::ostream* os) {
    *os << test.name;
}

class SomeipInfoDecode : public ::testing::TestWithParam<InfoCase> {};

// The vin decodes the same under any of the four length-delimited wire types, 4 to 7, each with
// its own length width.
TEST_P(SomeipInfoDecode, AcceptsAnyLengthDelimitedWireTypeForTheVin) {
    const auto& param = GetParam();
    const auto size = static_cast<std::uint8_t>(param.record.size());
    const Bytes wire = Concat({{0, 0, 0, size}, param.record});
    Info decoded;
    EXPECT_EQ(Failure([&] { decoded = Decode<Info>(wire); }), param.failure);
    if (param.failure.empty()) {
        EXPECT_EQ(decoded.elementId, qm::com::optional<std::uint32_t>{1U});
        EXPECT_EQ(decoded.vin, qm::com::optional<std::string>{param.vin});
    }
}

// VinPastRecordEnd claims 4 characters where the record holds 3, and VinLengthCut ends after one
// of the two length bytes that wire type 6 needs; both overrun the record, so both report
// kTooSmall. A fixed-size wire type on either member is refused with kWireType instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SomeipInfoDecode,
    ::testing::Values(
        InfoCase{"VinWireType4",
                 {0x20, 0x00, 0, 0, 0, 1, 0x40, 0x05, 0, 0, 0, 3, 'V', 'I', 'N'},
                 "VIN",
                 ""},
        InfoCase{"VinWireType5", {0x20, 0x00, 0, 0, 0, 1, 0x50, 0x05, 3, 'V', 'I', 'N'}, "VIN", ""},
        InfoCase{
            "VinWireType6", {0x20, 0x00, 0, 0, 0, 1, 0x60, 0x05, 0, 3, 'V', 'I', 'N'}, "VIN", ""},
        InfoCase{"VinWireType7",
                 {0x20, 0x00, 0, 0, 0, 1, 0x70, 0x05, 0, 0, 0, 3, 'V', 'I', 'N'},
                 "VIN",
                 ""},
        InfoCase{"EmptyVin", {0x20, 0x00, 0, 0, 0, 1, 0x70, 0x05, 0, 0, 0, 0}, "", ""},
        InfoCase{"ElementIdWireType3",
                 {0x30, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x70, 0x05, 0, 0, 0, 0},
                 "",
                 kWireType},
        InfoCase{"VinWireType2",
                 {0x20, 0x00, 0, 0, 0, 1, 0x20, 0x05, 'V', 'I', 'N', '1'},
                 "",
                 kWireType},
        InfoCase{"VinPastRecordEnd",
                 {0x20, 0x00, 0, 0, 0, 1, 0x70, 0x05, 0, 0, 0, 4, 'V', 'I', 'N'},
                 "",
                 kTooSmall},
        InfoCase{"VinLengthCut", {0x20, 0x00, 0, 0, 0, 1, 0x60, 0x05, 0}, "", kTooSmall}),
    [](const ::testing::TestParamInfo<InfoCase>& test) { return test.param.name; });

// A record whose description gives a member a wire type its C++ type cannot have.
struct Mismatched : tdia::test::someip::TlvMembers<Mismatched> {
    qm::com::optional<std::uint32_t> number;

    // By the tag layout above, 0x1000 gives data id 0 wire type 1, a 2-byte fixed value, which
    // cannot hold the 32-bit number.
    static const std::vector<std::uint16_t>& get_tlv_tags() {
        static const std::vector<std::uint16_t> tags{0x1000};
        return tags;
    }
    auto Members() { return std::tie(number); }
    auto Members() const { return std::tie(number); }
};

TEST(SomeipTlvRecord, MemberThatDoesNotFitItsTagIsRefused) {
    Mismatched record;
    record.number = 1U;
    // The description mismatch is reported as logic_error both when writing and when reading,
    // whatever the bytes.
    EXPECT_THROW(ser::encode(record), std::logic_error);
    // A record of 4 bytes: the 0x1000 tag and two value bytes.
    EXPECT_THROW(Decode<Mismatched>({0, 0, 0, 4, 0x10, 0x00, 0, 1}), std::logic_error);
}

TEST(SomeipTlvRecord, OptionalMembersTakeValuesAndCopyTheirPresence) {
    qm::com::optional<std::uint32_t> number;
    number = 7U;
    EXPECT_EQ(number.value(), 7U);
    // Assigning {} empties the optional, after which value() throws.
    number = {};
    EXPECT_THROW(number.value(), qm::com::bad_optional_access);

    Info target = FullInfo();
    Info source;
    source.vin = std::string{"V"};
    // Copy assignment carries absence too: elementId, set in target, becomes absent because source
    // never set it.
    target = source;
    EXPECT_FALSE(target.elementId.has_value());
    EXPECT_EQ(target.vin.value(), "V");
}

// ---------------------------------------------------------------------------------------------
// Message header

const Bytes kMessage{0x12, 0x34, 0x80, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01,
                     0x00, 0x02, 0x01, 0x03, 0x02, 0x00, 0xAA, 0xBB, 0xCC};

// The header is service id, method id, a 4-byte length, client id, session id, and one byte each
// for protocol version, interface version, message type and return code. The length counts the 8
// bytes after it plus the payload: 8 + 3 = 11 (0x0B). The protocol version comes out as 1 although
// the test never sets it.
TEST(SomeipMessage, EncodesHeaderWithLengthFromPayload) {
    MessageHeader header;
    header.service_id = 0x1234;
    header.method_id = 0x8001;
    header.length = 999;  // replaced from the payload
    header.client_id = 1;
    header.session_id = 2;
    header.interface_version = 3;
    header.message_type = MessageType::kNotification;
    EXPECT_EQ(EncodeMessage(header, {0xAA, 0xBB, 0xCC}), kMessage);

    // With no payload the message is the 16-byte header alone, and its length is 8.
    const Bytes empty = EncodeMessage(MessageHeader{}, {});
    ASSERT_EQ(empty.size(), 16U);
    EXPECT_EQ(DecodeHeader(empty.data(), empty.size()).length, 8U);
}

TEST(SomeipMessage, DecodesEveryHeaderField) {
    const MessageHeader header = DecodeHeader(kMessage.data(), kMessage.size());
    EXPECT_EQ(header.service_id, 0x1234);
    EXPECT_EQ(header.method_id, 0x8001);
    EXPECT_EQ(header.length, 11U);
    EXPECT_EQ(header.client_id, 1);
    EXPECT_EQ(header.session_id, 2);
    EXPECT_EQ(header.protocol_version, 1);
    EXPECT_EQ(header.interface_version, 3);
    EXPECT_EQ(header.message_type, MessageType::kNotification);
    EXPECT_EQ(header.return_code, 0);

    // Bytes 14 and 15 are the message type and return code; 0x81 decodes as kError and 0x82 is
    // returned as the code.
    Bytes error = kMessage;
    error[14] = 0x81;
    error[15] = 0x82;
    const MessageHeader reply = DecodeHeader(error.data(), error.size());
    EXPECT_EQ(reply.message_type, MessageType::kError);
    EXPECT_EQ(reply.return_code, 0x82);
}

// A length larger than the given bytes (12 against 8 + 3, or a huge first byte) fails with
// out_of_range, while a smaller one (10) or a protocol version other than 1 fails with
// invalid_argument.
TEST(SomeipMessage, RefusesHeadersThatDoNotMatchTheMessage) {
    const auto with = [](std::size_t offset, std::uint8_t value) {
        Bytes message = kMessage;
        message[offset] = value;
        return message;
    };
    const struct {
        const char* name;
        Bytes message;
        bool outOfRange;  // else std::invalid_argument
    } cases[] = {
        {"length one more than given", with(7, 0x0C), true},
        {"length field huge", with(4, 0xFF), true},
        {"length one less than given", with(7, 0x0A), false},
        {"protocol version 2", with(12, 0x02), false},
        {"protocol version 0", with(12, 0x00), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.outOfRange) {
            EXPECT_THROW(DecodeHeader(test.message.data(), test.message.size()), std::out_of_range);
        } else {
            EXPECT_THROW(DecodeHeader(test.message.data(), test.message.size()),
                         std::invalid_argument);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Truncated input

TEST(SomeipTruncation, EveryCutOfAValidMessageFailsWithOutOfRange) {
    // Each wire here is first checked to decode in full, then every proper prefix from 0 bytes up
    // must throw out_of_range, never a wire-type error, a wrong value or silent success.
    ValuesOutput output;
    output.result = SampleResult();
    ser::Serializer reply;
    ser::serialize_members(reply, output);
    ListOfIds ids;
    ids.ids = {1, 2};
    Labels labels;
    labels.name = "n";
    labels.data = Bytes{1};
    labels.digest = std::array<std::uint8_t, 4>{};

    const struct {
        const char* name;
        Bytes wire;
        std::function<void(const Bytes&)> decode;
    } cases[] = {
        {"info vector", ser::encode(std::vector<Info>{FullInfo(), FullInfo()}),
         [](const Bytes& wire) { Decode<std::vector<Info>>(wire); }},
        {"clamps vector", ser::encode(std::vector<Clamps>{MakeClamps(1U, true)}),
         [](const Bytes& wire) { Decode<std::vector<Clamps>>(wire); }},
        {"labels", ser::encode(labels), [](const Bytes& wire) { Decode<Labels>(wire); }},
        {"reply", reply.data(),
         [](const Bytes& wire) {
             ser::Deserializer in{wire};
             ValuesOutput decoded;
             ser::deserialize_members(in, decoded);
         }},
        {"request", ser::encode(std::uint32_t{7}, ids),
         [](const Bytes& wire) {
             ser::Deserializer in{wire};
             std::uint32_t space = 0;
             ListOfIds decoded;
             ser::deserialize(in, space);
             ser::deserialize(in, decoded);
         }},
        {"map", ser::encode(std::map<std::string, std::string>{{"a", "b"}, {"cd", ""}}),
         [](const Bytes& wire) { Decode<std::map<std::string, std::string>>(wire); }},
        {"message", kMessage, [](const Bytes& wire) { DecodeHeader(wire.data(), wire.size()); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_THROW(test.decode(test.wire));
        for (std::size_t size = 0; size < test.wire.size(); ++size) {
            // A copy of exactly size bytes, so that a read past it is seen by the sanitizers.
            const Bytes cut(test.wire.begin(),
                            test.wire.begin() + static_cast<std::ptrdiff_t>(size));
            // Since Decode ignores trailing bytes, a cut could only pass by decoding a shorter
            // value from the prefix; the expectation rules that out for every size.
            EXPECT_THROW(test.decode(cut), std::out_of_range) << "cut at " << size;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reader and writer

TEST(SomeipDeserializer, RegionsReportTheirOwnKindOfOverrun) {
    // peek_u16 reads without moving: remaining stays at 5.
    const Bytes wire{0x01, 0x02, 0x03, 0x04, 0x05};
    ser::Deserializer in{wire};
    EXPECT_EQ(in.peek_u16(), 0x0102);
    EXPECT_EQ(in.remaining(), 5U);

    // region(3, true) takes three bytes from in as a record region; overruns inside it report
    // kTooSmall, and the parent drops to 2 remaining.
    ser::Deserializer record = in.region(3, true);
    EXPECT_EQ(in.remaining(), 2U);
    EXPECT_EQ(record.read_u16(), 0x0102);
    EXPECT_EQ(Failure([&] { record.read_u16(); }), kTooSmall);
    // Making a sub-region larger than the record's remaining byte is reported with the record's
    // kind too.
    EXPECT_EQ(Failure([&] { record.region(2); }), kTooSmall);
    EXPECT_EQ(record.read_u8(), 0x03);
    EXPECT_TRUE(record.at_end());

    // A region made without the flag reports overruns as kBeyondEnd, both for reads and for skips.
    ser::Deserializer list = in.region(2);
    EXPECT_EQ(Failure([&] { list.read_u32(); }), kBeyondEnd);
    list.skip(1);
    EXPECT_EQ(Failure([&] { list.skip(2); }), kBeyondEnd);
    EXPECT_EQ(*list.read_bytes(1), 0x05);
    // in has given all its bytes to the two regions, so even a record-flagged region fails with
    // kBeyondEnd: the kind comes from the region being read, not the one being made.
    EXPECT_EQ(Failure([&] { in.region(1, true); }), kBeyondEnd);
}

// begin_length reserves a length field, 4 bytes unless a width is given, and returns where it is;
// end_length fills it with the count of bytes written after it. Inner: 2 bytes; outer: 1 + 2 + 2 =
// 5. The inner field is closed before the outer one.
TEST(SomeipSerializer, LengthsCountTheBytesWrittenSinceTheirStart) {
    ser::Serializer out;
    const std::size_t outer = out.begin_length();
    out.write_u8(0xAA);
    const std::size_t inner = out.begin_length(2);
    out.write_u16(0xBBCC);
    out.end_length(inner, 2);
    out.end_length(outer);
    EXPECT_EQ(out.data(), (Bytes{0, 0, 0, 5, 0xAA, 0, 2, 0xBB, 0xCC}));

    // 256 bytes cannot be stored in a 1-byte length, so end_length throws length_error, and a
    // width of 3 is refused as soon as the field is begun.
    ser::Serializer small;
    const std::size_t mark = small.begin_length(1);
    const Bytes block(256, 0);
    small.write_bytes(block.data(), block.size());
    EXPECT_THROW(small.end_length(mark, 1), std::length_error);
    EXPECT_THROW(small.begin_length(3), std::invalid_argument);
}

}  // namespace
