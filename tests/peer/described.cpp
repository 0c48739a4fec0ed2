#include "peer/described.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

extern const char tdia_interface_catalog[];

namespace tdia::peer {
namespace {

struct Scalar {
    const char* name;
    std::size_t size;
    bool integer;
    bool is_signed;
};

constexpr Scalar kScalars[] = {
    {"bool", 1, false, false},  {"uint8", 1, true, false},   {"uint16", 2, true, false},
    {"uint32", 4, true, false}, {"uint64", 8, true, false},  {"int8", 1, true, true},
    {"int16", 2, true, true},   {"int32", 4, true, true},    {"int64", 8, true, true},
    {"float", 4, false, false}, {"double", 8, false, false},
};

const Scalar* ScalarOf(const Json& type) {
    if (!type.is_string()) {
        return nullptr;
    }
    const auto& name = type.get_ref<const std::string&>();
    for (const auto& scalar : kScalars) {
        if (name == scalar.name) {
            return &scalar;
        }
    }
    return nullptr;
}

std::string Lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Shown(const Json& type) {
    return type.is_string() ? type.get<std::string>() : type.dump();
}

void Put(Bytes& out, std::uint64_t value, std::size_t size) {
    for (std::size_t index = size; index-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
    }
}

// Fills the length field of width bytes at mark with the size of what follows it.
void PutLength(Bytes& out, std::size_t mark, std::size_t width) {
    const std::uint64_t size = out.size() - mark - width;
    for (std::size_t index = 0; index < width; ++index) {
        out[mark + index] = static_cast<std::uint8_t>(size >> (8 * (width - 1 - index)));
    }
}

std::uint64_t Take(const Bytes& bytes, std::size_t& offset, std::size_t size, std::size_t end) {
    if (end - offset < size) {
        throw ValueError("the answer ends " + std::to_string(size - (end - offset)) +
                         " byte(s) short of the value");
    }
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < size; ++index) {
        value = (value << 8) | bytes[offset++];
    }
    return value;
}

// An integer from a JSON number or a text in decimal or hexadecimal, within the type's range.
std::uint64_t IntegerOf(const Scalar& scalar, const Json& value) {
    const unsigned bits = static_cast<unsigned>(scalar.size * 8);
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            const std::uint64_t max = scalar.is_signed
                                          ? (std::uint64_t{1} << (bits - 1)) - 1
                                          : (bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                        : (std::uint64_t{1} << bits) - 1);
            if (number > max) {
                throw ValueError(value.dump() + " does not fit " + scalar.name);
            }
            return number;
        }
        const auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return IntegerOf(scalar, Json(static_cast<std::uint64_t>(number)));
        }
        const std::int64_t min = scalar.is_signed
                                     ? (bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                                   : -(std::int64_t{1} << (bits - 1)))
                                     : 0;
        if (number < min) {
            throw ValueError(value.dump() + " does not fit " + scalar.name);
        }
        return static_cast<std::uint64_t>(number) &
               (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const bool negative = !hex && !text.empty() && text[0] == '-';
        const std::string digits = hex ? text.substr(2) : text.substr(negative ? 1 : 0);
        const bool valid =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
                return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : std::isdigit(static_cast<unsigned char>(c)) != 0;
            });
        if (!valid || digits.size() > 20) {
            throw ValueError("'" + text + "' is not a number (decimal, or hexadecimal after 0x)");
        }
        errno = 0;
        const auto number = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
        if (errno == ERANGE) {
            throw ValueError("'" + text + "' does not fit " + scalar.name);
        }
        if (negative) {
            return IntegerOf(scalar, Json(-static_cast<std::int64_t>(number)));
        }
        return IntegerOf(scalar, Json(number));
    }
    throw ValueError(value.dump() + " is not a number");
}

Json IntegerJson(const Scalar& scalar, std::uint64_t raw) {
    if (!scalar.is_signed) {
        return Json(raw);
    }
    const unsigned bits = static_cast<unsigned>(scalar.size * 8);
    if (bits < 64 && (raw & (std::uint64_t{1} << (bits - 1))) != 0) {
        raw |= ~((std::uint64_t{1} << bits) - 1);
    }
    return Json(static_cast<std::int64_t>(raw));
}

bool IsByte(const Json& type) {
    return type.is_string() && type.get_ref<const std::string&>() == "uint8";
}

std::uint16_t Number16(const Json& value, const char* what) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF) {
        throw ValueError(std::string{"the catalog's "} + what + " is not a 16-bit number");
    }
    return value.get<std::uint16_t>();
}

std::vector<NamedType> NamedTypes(const Json& list) {
    std::vector<NamedType> result;
    for (const auto& entry : list) {
        result.push_back({entry.at(0).get<std::string>(), entry.at(1)});
    }
    return result;
}

std::size_t LengthWidth(unsigned wire) {
    return wire == 5 ? 1 : wire == 6 ? 2 : 4;
}

}  // namespace

std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

Bytes ParseHex(const std::string& text) {
    Bytes bytes;
    int high = -1;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        if (std::isspace(c) != 0) {
            if (high >= 0) {
                throw ValueError("'" + text + "' splits a byte at position " +
                                 std::to_string(index + 1));
            }
            continue;
        }
        if (std::isxdigit(c) == 0) {
            throw ValueError("'" + text + "' has '" + std::string(1, text[index]) +
                             "', not a hexadecimal digit, at position " +
                             std::to_string(index + 1));
        }
        const int digit = std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>((high << 4) | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw ValueError("'" + text + "' has an odd number of hexadecimal digits");
    }
    return bytes;
}

const MethodInfo* InterfaceInfo::Method(const std::string& nameOrId) const {
    for (const auto& method : methods) {
        if (method.name == nameOrId) {
            return &method;
        }
    }
    std::string digits = nameOrId;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return nullptr;
    }
    const auto id = static_cast<std::uint16_t>(std::stoul(digits, nullptr, 16));
    for (const auto& method : methods) {
        if (method.id == id) {
            return &method;
        }
    }
    return nullptr;
}

const FieldInfo* InterfaceInfo::Field(const std::string& name) const {
    for (const auto& field : fields) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

const EventInfo* InterfaceInfo::Event(const std::string& name) const {
    for (const auto& event : events) {
        if (event.name == name) {
            return &event;
        }
    }
    return nullptr;
}

std::string InterfaceInfo::MethodList() const {
    std::string text;
    char id[16];
    for (const auto& method : methods) {
        std::snprintf(id, sizeof id, " (0x%x)", method.id);
        text += (text.empty() ? "" : ", ") + method.name + id;
    }
    return text.empty() ? "none" : text;
}

const Catalog& Catalog::Generated() {
    static const Catalog catalog{tdia_interface_catalog};
    return catalog;
}

Catalog::Catalog(const std::string& text) {
    try {
        const auto document = Json::parse(text);
        m_types = document.at("types");
        for (const auto& entry : document.at("interfaces")) {
            InterfaceInfo interface;
            interface.service = entry.at("service").get<std::string>();
            interface.word = entry.at("word").get<std::uint32_t>();
            interface.instances = entry.at("instances").get<std::vector<std::string>>();
            for (const auto& method : entry.at("methods")) {
                MethodInfo info{method.at("name").get<std::string>(),
                                Number16(method.at("id"), "method id"),
                                NamedTypes(method.at("arguments")),
                                method.at("output").get<std::vector<Json>>(),
                                {}};
                for (const auto& error : method.at("errors")) {
                    info.errors.push_back({error.at("name").get<std::string>(),
                                           error.at("id").get<std::uint8_t>(),
                                           NamedTypes(error.at("members"))});
                }
                interface.methods.push_back(std::move(info));
            }
            for (const auto& field : entry.at("fields")) {
                FieldInfo info{field.at("name").get<std::string>(), field.at("type"),
                               Number16(field.at("event"), "event id"),
                               Number16(field.at("get"), "method id"), std::nullopt};
                if (field.contains("set")) {
                    info.set = Number16(field.at("set"), "method id");
                }
                interface.fields.push_back(std::move(info));
            }
            for (const auto& event : entry.at("events")) {
                interface.events.push_back({event.at("name").get<std::string>(), event.at("type"),
                                            Number16(event.at("id"), "event id")});
            }
            m_interfaces.push_back(std::move(interface));
        }
    } catch (const Json::exception& error) {
        throw ValueError(std::string{"the interface catalog cannot be read: "} + error.what());
    }
}

const InterfaceInfo* Catalog::Find(const std::string& name,
                                   std::vector<std::string>* candidates) const {
    const std::string wanted = Lower(name);
    const InterfaceInfo* found = nullptr;
    std::vector<std::string> matches;
    for (const auto& interface : m_interfaces) {
        const std::string service = Lower(interface.service);
        if (service == wanted) {
            return &interface;
        }
        const auto cut = service.rfind("::");
        if (cut != std::string::npos && service.substr(cut + 2) == wanted) {
            found = &interface;
            matches.push_back(interface.service);
        }
    }
    if (matches.size() > 1) {
        if (candidates != nullptr) {
            *candidates = matches;
        }
        return nullptr;
    }
    return found;
}

Json Catalog::NamedTypesOf(const Json& type) const {
    Json named = Json::object();
    // Breadth first, so that the types show in the order in which they are first used.
    std::vector<const Json*> pending{&type};
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const Json* current = pending[next];
        if (current->is_string()) {
            const auto found = m_types.find(current->get<std::string>());
            if (found != m_types.end() && !named.contains(found.key())) {
                named[found.key()] = *found;
                pending.push_back(&*found);
            }
        } else if (current->is_structured()) {
            for (const auto& item : *current) {
                pending.push_back(&item);
            }
        }
    }
    return named;
}

const Json& Catalog::Resolve(const Json& type) const {
    const Json* current = &type;
    for (int depth = 0; depth < 32; ++depth) {
        if (!current->is_string() || ScalarOf(*current) != nullptr || *current == "string" ||
            *current == "bytes") {
            return *current;
        }
        const auto found = m_types.find(current->get<std::string>());
        if (found == m_types.end()) {
            throw ValueError("unknown type " + current->get<std::string>());
        }
        if (!found->contains("alias")) {
            return *found;
        }
        current = &found->at("alias");
    }
    throw ValueError("aliases nested too deep at " + Shown(type));
}

namespace {

// Writes the value's encoding; with lengths false, only the data without any length field.
class Writer {
  public:
    using Resolver = std::function<const Json&(const Json&)>;
    Writer(const Catalog& catalog, const Resolver& resolve, bool lengths)
        : m_catalog{catalog}, m_resolve{resolve}, m_lengths{lengths} {}

    // A value left out (null) is the type's default.
    void Value(const Json& type, const Json& value, Bytes& out) const {
        if (value.is_null()) {
            Value(type, m_catalog.Default(type), out);
            return;
        }
        const Json& t = m_resolve(type);
        if (const Scalar* scalar = ScalarOf(t)) {
            Number(*scalar, value, out);
            return;
        }
        if (t.is_object() && t.contains("enum")) {
            Enum(t, value, out);
            return;
        }
        // Everything else is a length and a body.
        const std::size_t mark = out.size();
        if (m_lengths) {
            Put(out, 0, 4);
        }
        Body(t, value, out);
        if (m_lengths) {
            PutLength(out, mark, 4);
        }
    }

    void Body(const Json& t, const Json& value, Bytes& out) const {
        if (t == "string") {
            if (!value.is_string()) {
                throw ValueError(value.dump() + " is not a text");
            }
            const auto& text = value.get_ref<const std::string&>();
            out.insert(out.end(), text.begin(), text.end());
        } else if (t == "bytes" || (t.is_object() && t.contains("vector") && IsByte(t["vector"]))) {
            const Bytes bytes = ByteList(value);
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else if (t.is_object() && t.contains("vector")) {
            if (!value.is_array()) {
                throw ValueError(value.dump() + " is not a list");
            }
            for (const auto& element : value) {
                Value(t["vector"], element, out);
            }
        } else if (t.is_object() && t.contains("array")) {
            const std::size_t size = t["size"].get<std::size_t>();
            if (IsByte(t["array"])) {
                const Bytes bytes = ByteList(value);
                if (bytes.size() != size) {
                    throw ValueError("'" + Shown(value) + "' has " + std::to_string(bytes.size()) +
                                     " bytes, not " + std::to_string(size));
                }
                out.insert(out.end(), bytes.begin(), bytes.end());
                return;
            }
            if (!value.is_array() || value.size() != size) {
                throw ValueError(value.dump() + " is not a list of " + std::to_string(size));
            }
            for (const auto& element : value) {
                Value(t["array"], element, out);
            }
        } else if (t.is_object() && t.contains("map")) {
            const Json& key = t["map"][0];
            const Json& mapped = t["map"][1];
            if (value.is_object()) {
                for (const auto& [name, entry] : value.items()) {
                    Value(key, Json(name), out);
                    Value(mapped, entry, out);
                }
            } else if (value.is_array()) {
                for (const auto& pair : value) {
                    if (!pair.is_array() || pair.size() != 2) {
                        throw ValueError(pair.dump() + " is not a [key, value] pair");
                    }
                    Value(key, pair[0], out);
                    Value(mapped, pair[1], out);
                }
            } else if (!value.is_null()) {
                throw ValueError(value.dump() + " is not a map");
            }
        } else if (t.is_object() && t.contains("record")) {
            Record(t["record"], value, out);
        } else if (t.is_object() && t.contains("tlv")) {
            Tlv(t["tlv"], value, out);
        } else {
            throw ValueError("no encoding for " + Shown(t));
        }
    }

  private:
    void Number(const Scalar& scalar, const Json& value, Bytes& out) const {
        if (!scalar.integer && std::strcmp(scalar.name, "bool") == 0) {
            if (!value.is_boolean() && !(value.is_number_unsigned() && value.get<unsigned>() < 2)) {
                throw ValueError(value.dump() + " is not true or false");
            }
            out.push_back(value.is_boolean() ? (value.get<bool>() ? 1 : 0)
                                             : static_cast<std::uint8_t>(value.get<unsigned>()));
        } else if (!scalar.integer) {
            if (!value.is_number()) {
                throw ValueError(value.dump() + " is not a number");
            }
            if (scalar.size == 4) {
                const float number = value.get<float>();
                std::uint32_t bits;
                std::memcpy(&bits, &number, sizeof bits);
                Put(out, bits, 4);
            } else {
                const double number = value.get<double>();
                std::uint64_t bits;
                std::memcpy(&bits, &number, sizeof bits);
                Put(out, bits, 8);
            }
        } else {
            Put(out, IntegerOf(scalar, value), scalar.size);
        }
    }

    void Enum(const Json& t, const Json& value, Bytes& out) const {
        const Scalar* scalar = ScalarOf(t["enum"]);
        if (value.is_string() && t["values"].contains(value.get<std::string>())) {
            Put(out, IntegerOf(*scalar, t["values"][value.get<std::string>()]), scalar->size);
            return;
        }
        Put(out, IntegerOf(*scalar, value), scalar->size);
    }

    static Bytes ByteList(const Json& value) {
        if (value.is_string()) {
            return ParseHex(value.get<std::string>());
        }
        if (value.is_array()) {
            Bytes bytes;
            for (const auto& element : value) {
                bytes.push_back(static_cast<std::uint8_t>(IntegerOf(kScalars[1], element)));
            }
            return bytes;
        }
        if (value.is_null()) {
            return {};
        }
        throw ValueError(value.dump() + " is not bytes (hexadecimal digits)");
    }

    void Record(const Json& members, const Json& value, Bytes& out) const {
        CheckMembers(members, value);
        for (const auto& member : members) {
            const auto& name = member[0].get_ref<const std::string&>();
            const Json& type = member[1];
            if (value.is_object() && value.contains(name)) {
                Value(type, value[name], out);
            } else {
                Value(type, Json(), out);
            }
        }
    }

    void Tlv(const Json& members, const Json& value, Bytes& out) const {
        CheckMembers(members, value);
        for (const auto& member : members) {
            const auto& name = member[0].get_ref<const std::string&>();
            if (!value.is_object() || !value.contains(name) || value[name].is_null()) {
                continue;
            }
            const auto tag = member[1].get<std::uint16_t>();
            const unsigned wire = (tag >> 12) & 0x7U;
            if (m_lengths) {
                Put(out, tag, 2);
            }
            const Json& type = member[2];
            const Json& t = m_resolve(type);
            if (wire < 4) {
                Value(type, value[name], out);
                continue;
            }
            const std::size_t width = LengthWidth(wire);
            const std::size_t mark = out.size();
            if (m_lengths) {
                Put(out, 0, width);
            }
            Body(t, value[name], out);
            if (m_lengths) {
                if (width < 4 && out.size() - mark - width >= (std::uint64_t{1} << (8 * width))) {
                    throw ValueError("member " + name + " is too long for its length field");
                }
                PutLength(out, mark, width);
            }
        }
    }

    // A record is an object of some of its members, or null for all of them left out.
    static void CheckMembers(const Json& members, const Json& value) {
        if (value.is_null()) {
            return;
        }
        if (!value.is_object()) {
            throw ValueError(value.dump() + " is not a record");
        }
        for (const auto& item : value.items()) {
            const std::string& name = item.key();
            const bool known = std::any_of(members.begin(), members.end(),
                                           [&](const Json& member) { return member[0] == name; });
            if (!known) {
                std::string names;
                for (const auto& member : members) {
                    names += (names.empty() ? "" : ", ") + member[0].get<std::string>();
                }
                throw ValueError("no member '" + name + "' (members: " + names + ")");
            }
        }
    }

    const Catalog& m_catalog;
    const Resolver& m_resolve;
    bool m_lengths;
};

}  // namespace

void Catalog::Encode(const Json& type, const Json& value, Bytes& out) const {
    const std::function<const Json&(const Json&)> resolve = [this](const Json& t) -> const Json& {
        return Resolve(t);
    };
    Writer{*this, resolve, true}.Value(type, value, out);
}

Bytes Catalog::Encode(const Json& type, const Json& value) const {
    Bytes out;
    Encode(type, value, out);
    return out;
}

void Catalog::Data(const Json& type, const Json& decoded, Bytes& out) const {
    const std::function<const Json&(const Json&)> resolve = [this](const Json& t) -> const Json& {
        return Resolve(t);
    };
    Writer{*this, resolve, false}.Value(type, decoded, out);
}

Json Catalog::FromText(const Json& type, const std::string& text) const {
    const Json& t = Resolve(type);
    const Scalar* scalar = ScalarOf(t);
    const bool bytes =
        t == "bytes" || (t.is_object() && ((t.contains("vector") && IsByte(t["vector"])) ||
                                           (t.contains("array") && IsByte(t["array"]))));
    if (t == "string" || bytes || (scalar != nullptr && scalar->integer) ||
        (t.is_object() && t.contains("enum"))) {
        return Json(text);
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        throw ValueError("'" + text + "' is not a JSON value of " + Shown(type));
    }
}

Json Catalog::Default(const Json& type) const {
    const Json& t = Resolve(type);
    if (const Scalar* scalar = ScalarOf(t)) {
        return std::strcmp(scalar->name, "bool") == 0 ? Json(false) : Json(0);
    }
    if (t == "string" || t == "bytes") {
        return Json("");
    }
    if (t.contains("enum")) {
        return Json(0);
    }
    if (t.contains("vector")) {
        return IsByte(t["vector"]) ? Json("") : Json::array();
    }
    if (t.contains("array")) {
        const auto size = t["size"].get<std::size_t>();
        if (IsByte(t["array"])) {
            return Json(Hex(Bytes(size, 0)));
        }
        Json list = Json::array();
        for (std::size_t index = 0; index < size; ++index) {
            list.push_back(Default(t["array"]));
        }
        return list;
    }
    if (t.contains("map")) {
        return t["map"][0] == "string" ? Json::object() : Json::array();
    }
    if (t.contains("record")) {
        Json record = Json::object();
        for (const auto& member : t["record"]) {
            record[member[0].get<std::string>()] = Default(member[1]);
        }
        return record;
    }
    return Json::object();  // a tag-length-value record: every member absent
}

namespace {

class Reader {
  public:
    using Resolver = std::function<const Json&(const Json&)>;
    explicit Reader(const Resolver& resolve) : m_resolve{resolve} {}

    Json Value(const Json& type, const Bytes& bytes, std::size_t& offset, std::size_t end) const {
        const Json& t = m_resolve(type);
        if (const Scalar* scalar = ScalarOf(t)) {
            return Number(*scalar, bytes, offset, end);
        }
        if (t.contains("enum")) {
            const Scalar* scalar = ScalarOf(t["enum"]);
            const Json number = IntegerJson(*scalar, Take(bytes, offset, scalar->size, end));
            for (const auto& [name, value] : t["values"].items()) {
                if (value == number) {
                    return Json(name);
                }
            }
            return number;
        }
        const std::size_t size = Take(bytes, offset, 4, end);
        if (size > end - offset) {
            throw ValueError("a length of " + std::to_string(size) + " bytes with only " +
                             std::to_string(end - offset) + " left");
        }
        const std::size_t bodyEnd = offset + size;
        Json value = Body(t, bytes, offset, bodyEnd);
        offset = bodyEnd;
        return value;
    }

    Json Body(const Json& t, const Bytes& bytes, std::size_t& offset, std::size_t end) const {
        if (t == "string") {
            std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             bytes.begin() + static_cast<std::ptrdiff_t>(end));
            offset = end;
            return Json(text);
        }
        if (t == "bytes" || (t.contains("vector") && IsByte(t["vector"])) ||
            (t.contains("array") && IsByte(t["array"]))) {
            Bytes body(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
            offset = end;
            if (t.contains("array") && body.size() != t["size"].get<std::size_t>()) {
                throw ValueError("an array of " + std::to_string(body.size()) +
                                 " bytes where its size is " + t["size"].dump());
            }
            return Json(Hex(body));
        }
        if (t.contains("vector") || t.contains("array")) {
            const Json& element = t.contains("vector") ? t["vector"] : t["array"];
            Json list = Json::array();
            while (offset < end) {
                list.push_back(Value(element, bytes, offset, end));
            }
            if (t.contains("array") && list.size() != t["size"].get<std::size_t>()) {
                throw ValueError("an array of " + std::to_string(list.size()) +
                                 " elements where its size is " + t["size"].dump());
            }
            return list;
        }
        if (t.contains("map")) {
            const bool textKeys = m_resolve(t["map"][0]) == "string";
            Json map = textKeys ? Json::object() : Json::array();
            while (offset < end) {
                Json key = Value(t["map"][0], bytes, offset, end);
                Json mapped = Value(t["map"][1], bytes, offset, end);
                if (textKeys) {
                    map[key.get<std::string>()] = std::move(mapped);
                } else {
                    map.push_back(Json::array({std::move(key), std::move(mapped)}));
                }
            }
            return map;
        }
        if (t.contains("record")) {
            Json record = Json::object();
            for (const auto& member : t["record"]) {
                record[member[0].get<std::string>()] = Value(member[1], bytes, offset, end);
            }
            offset = end;  // bytes after the last member belong to a newer sender
            return record;
        }
        if (t.contains("tlv")) {
            return Tlv(t["tlv"], bytes, offset, end);
        }
        throw ValueError("no decoding for " + Shown(t));
    }

  private:
    static Json Number(const Scalar& scalar, const Bytes& bytes, std::size_t& offset,
                       std::size_t end) {
        const std::uint64_t raw = Take(bytes, offset, scalar.size, end);
        if (std::strcmp(scalar.name, "bool") == 0) {
            return Json((raw & 1U) != 0);
        }
        if (std::strcmp(scalar.name, "float") == 0) {
            const auto bits = static_cast<std::uint32_t>(raw);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return Json(value);
        }
        if (std::strcmp(scalar.name, "double") == 0) {
            double value;
            std::memcpy(&value, &raw, sizeof value);
            return Json(value);
        }
        return IntegerJson(scalar, raw);
    }

    Json Tlv(const Json& members, const Bytes& bytes, std::size_t& offset, std::size_t end) const {
        Json record = Json::object();
        while (offset < end) {
            const auto tag = static_cast<std::uint16_t>(Take(bytes, offset, 2, end));
            const unsigned wire = (tag >> 12) & 0x7U;
            const Json* member = nullptr;
            for (const auto& candidate : members) {
                if ((candidate[1].get<std::uint16_t>() & 0x0FFFU) == (tag & 0x0FFFU)) {
                    member = &candidate;
                }
            }
            std::size_t valueEnd;
            if (wire < 4) {
                valueEnd = offset + (std::size_t{1} << wire);
                if (valueEnd > end) {
                    throw ValueError("a member runs past the end of its record");
                }
            } else {
                const std::size_t length = Take(bytes, offset, LengthWidth(wire), end);
                if (length > end - offset) {
                    throw ValueError("a member's length runs past the end of its record");
                }
                valueEnd = offset + length;
            }
            if (member == nullptr) {
                offset = valueEnd;  // a member this side does not know
                continue;
            }
            const Json& type = (*member)[2];
            const unsigned expected = ((*member)[1].get<std::uint16_t>() >> 12) & 0x7U;
            if ((wire < 4 || expected < 4) && wire != expected) {
                throw ValueError("member " + (*member)[0].get<std::string>() +
                                 " came with wire type " + std::to_string(wire) + ", not " +
                                 std::to_string(expected));
            }
            record[(*member)[0].get<std::string>()] =
                wire < 4 ? Value(type, bytes, offset, valueEnd)
                         : Body(m_resolve(type), bytes, offset, valueEnd);
            offset = valueEnd;
        }
        return record;
    }

    const Resolver& m_resolve;
};

}  // namespace

Json Catalog::Decode(const Json& type, const Bytes& bytes, std::size_t& offset) const {
    const Reader::Resolver resolve = [this](const Json& t) -> const Json& { return Resolve(t); };
    return Reader{resolve}.Value(type, bytes, offset, bytes.size());
}

Json Catalog::DecodeAll(const Json& type, const Bytes& bytes) const {
    std::size_t offset = 0;
    Json value = Decode(type, bytes, offset);
    if (offset != bytes.size()) {
        throw ValueError(std::to_string(bytes.size() - offset) + " byte(s) after the value");
    }
    return value;
}

Bytes Catalog::EncodeArguments(const MethodInfo& method, const Json& arguments) const {
    if (!arguments.is_null() && !arguments.is_array() && !arguments.is_object()) {
        throw ValueError("the arguments of " + method.name + " are a list or an object");
    }
    if (arguments.is_array() && arguments.size() > method.arguments.size()) {
        throw ValueError(method.name + " takes " + std::to_string(method.arguments.size()) +
                         " argument(s), not " + std::to_string(arguments.size()));
    }
    if (arguments.is_object()) {
        for (const auto& item : arguments.items()) {
            const std::string& name = item.key();
            const bool known =
                std::any_of(method.arguments.begin(), method.arguments.end(),
                            [&](const NamedType& argument) { return argument.name == name; });
            if (!known) {
                throw ValueError(method.name + " has no argument '" + name + "'");
            }
        }
    }
    Bytes out;
    for (std::size_t index = 0; index < method.arguments.size(); ++index) {
        const auto& argument = method.arguments[index];
        Json value;
        if (arguments.is_array() && index < arguments.size()) {
            value = arguments[index];
        } else if (arguments.is_object() && arguments.contains(argument.name)) {
            value = arguments[argument.name];
        }
        try {
            Encode(argument.type, value, out);
        } catch (const ValueError& error) {
            throw ValueError("argument " + argument.name + ": " + error.what());
        }
    }
    return out;
}

Json Catalog::DecodeNamed(const std::vector<NamedType>& members, const Bytes& payload) const {
    Json values = Json::object();
    std::size_t offset = 0;
    for (const auto& member : members) {
        values[member.name] = Decode(member.type, payload, offset);
    }
    return values;
}

Json Catalog::DecodeArguments(const MethodInfo& method, const Bytes& payload) const {
    return DecodeNamed(method.arguments, payload);
}

Bytes Catalog::EncodeOutput(const MethodInfo& method, const Json& output) const {
    if (!output.is_null() && (!output.is_array() || output.size() > method.output.size())) {
        throw ValueError("the output of " + method.name + " is a list of at most " +
                         std::to_string(method.output.size()) + " value(s)");
    }
    Bytes out;
    for (std::size_t index = 0; index < method.output.size(); ++index) {
        Encode(method.output[index],
               output.is_array() && index < output.size() ? output[index] : Json(), out);
    }
    return out;
}

Json Catalog::DecodeOutput(const MethodInfo& method, const Bytes& payload) const {
    Json output = Json::array();
    std::size_t offset = 0;
    for (const auto& type : method.output) {
        output.push_back(Decode(type, payload, offset));
    }
    if (offset != payload.size()) {
        throw ValueError(std::to_string(payload.size() - offset) + " byte(s) after the output");
    }
    return output;
}

Json Catalog::DecodeError(const ErrorInfo& error, const Bytes& payload) const {
    return DecodeNamed(error.members, payload);
}

Bytes Catalog::EncodeError(const ErrorInfo& error, const Json& members) const {
    Bytes out;
    for (const auto& member : error.members) {
        Encode(member.type,
               members.is_object() && members.contains(member.name) ? members[member.name] : Json(),
               out);
    }
    return out;
}

}  // namespace tdia::peer
