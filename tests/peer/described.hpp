// The interface descriptions at run time: every consumed and provided interface with its
// methods, fields and events, their identifiers and types, as the build generated them from
// idl/. Values of any described type are encoded to and decoded from the wire by name, with
// JSON as the value a person writes and reads:
//   numbers           a JSON number, or a text in decimal or hexadecimal ("0x1f")
//   bool              true / false
//   enumerations      the enumerator's name or its number; decoded as the name where known
//   string            a JSON string
//   bytes, vectors and arrays of uint8
//                     a text of hexadecimal digits, blanks allowed between bytes ("c4 7b 20 9d"),
//                     or a JSON array of numbers; decoded as the text
//   vector, array     a JSON array (an array of exactly its size)
//   map               a JSON object for text keys, else an array of [key, value] pairs
//   plain record      an object of its members; a member left out takes its default value
//   tag-length-value  an object of the members present; a member left out is absent
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tdia::peer {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// A value that does not fit its type, or bytes that do not hold one; what() says where.
class ValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct NamedType {
    std::string name;
    Json type;
};

struct ErrorInfo {
    std::string name;
    std::uint8_t id{0};
    std::vector<NamedType> members;
};

struct MethodInfo {
    std::string name;
    std::uint16_t id{0};
    std::vector<NamedType> arguments;
    std::vector<Json> output;
    std::vector<ErrorInfo> errors;
};

struct FieldInfo {
    std::string name;
    Json type;
    std::uint16_t event{0};
    std::uint16_t get{0};
    std::optional<std::uint16_t> set;
};

struct EventInfo {
    std::string name;
    Json type;
    std::uint16_t id{0};
};

struct InterfaceInfo {
    std::string service;
    std::uint32_t word{0};
    std::vector<std::string> instances;
    std::vector<MethodInfo> methods;
    std::vector<FieldInfo> fields;
    std::vector<EventInfo> events;

    // By name, or by identifier in hexadecimal ("2", "0x2"); null when there is none.
    const MethodInfo* Method(const std::string& nameOrId) const;
    const FieldInfo* Field(const std::string& name) const;
    const EventInfo* Event(const std::string& name) const;
    // "Cancel (0x0), Read (0x1)": for messages.
    std::string MethodList() const;
};

class Catalog {
  public:
    // The catalog of the descriptions the build generated.
    static const Catalog& Generated();
    // From the generator's JSON text; throws ValueError when it cannot be read.
    explicit Catalog(const std::string& text);

    const std::vector<InterfaceInfo>& Interfaces() const { return m_interfaces; }
    // By full service identifier, or by its last part alone ("SecurityAccess") when only one
    // interface has it; letter case does not count. Null when none matches; when several do,
    // candidates lists them.
    const InterfaceInfo* Find(const std::string& name,
                              std::vector<std::string>* candidates = nullptr) const;

    // One value, as it goes on the wire on its own (a length before anything that is not a
    // number).
    void Encode(const Json& type, const Json& value, Bytes& out) const;
    Bytes Encode(const Json& type, const Json& value) const;
    // One value from the front of the bytes; moves offset past it.
    Json Decode(const Json& type, const Bytes& bytes, std::size_t& offset) const;
    // The whole bytes as one value; bytes left over are an error.
    Json DecodeAll(const Json& type, const Bytes& bytes) const;
    // The named types that the type refers to, also through other named types: each name with
    // its definition as the descriptions give it (members, enumerators, alias).
    Json NamedTypesOf(const Json& type) const;
    // A value every member of which has its default (zero, empty, absent).
    Json Default(const Json& type) const;
    // A value of the type from a word of a command line: text for texts, bytes (hexadecimal
    // digits), numbers and enumerations, else JSON; throws ValueError when it is not JSON.
    Json FromText(const Json& type, const std::string& text) const;
    // The bytes of the value without any length before them: what a diagnostic answer carries.
    void Data(const Json& type, const Json& decoded, Bytes& out) const;

    // A request: the arguments in order, each given by position (array) or by name (object);
    // an argument left out takes its default value.
    Bytes EncodeArguments(const MethodInfo& method, const Json& arguments) const;
    Json DecodeArguments(const MethodInfo& method, const Bytes& payload) const;
    // An answer: an array of the output's values.
    Bytes EncodeOutput(const MethodInfo& method, const Json& output) const;
    Json DecodeOutput(const MethodInfo& method, const Bytes& payload) const;
    // An application error's members, as an object.
    Json DecodeError(const ErrorInfo& error, const Bytes& payload) const;
    Bytes EncodeError(const ErrorInfo& error, const Json& members) const;

  private:
    const Json& Resolve(const Json& type) const;
    Json DecodeNamed(const std::vector<NamedType>& members, const Bytes& payload) const;

    std::vector<InterfaceInfo> m_interfaces;
    Json m_types;
};

// The text of bytes in hexadecimal, a blank between bytes.
std::string Hex(const Bytes& bytes);
// Hexadecimal digits, blanks between bytes allowed; throws ValueError naming the fault for an
// odd number of digits or any other character.
Bytes ParseHex(const std::string& text);

}  // namespace tdia::peer
