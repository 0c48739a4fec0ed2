// How method arguments, results and field values of generated interfaces travel.
#pragma once

#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

#include "px/com/exceptions.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"

namespace ara::com::internal {

namespace serialization = px::com::someip::serialization;

// A method's Output record (members dataElement1, ...) goes without a length of its own;
// field values and other results go as themselves.
template <class T, class = void>
struct is_method_output : std::false_type {};
template <class T>
struct is_method_output<T, std::enable_if_t<T::someip_method_output>> : std::true_type {};

template <class T>
void EncodeResult(serialization::Serializer& out, const T& value) {
    if constexpr (is_method_output<T>::value) {
        serialization::serialize_members(out, value);
    } else {
        serialization::serialize(out, value);
    }
}

template <class T>
T DecodeResult(const std::uint8_t* data, std::size_t size) {
    serialization::Deserializer in{data, size};
    T value{};
    if constexpr (is_method_output<T>::value) {
        serialization::deserialize_members(in, value);
    } else {
        serialization::deserialize(in, value);
    }
    return value;
}

template <class... A>
std::vector<std::uint8_t> EncodeArguments(const A&... arguments) {
    serialization::Serializer out;
    (serialization::serialize(out, arguments), ...);
    return out.take();
}

// Decodes a request's arguments in declaration order.
template <class Tuple>
Tuple DecodeArguments(const std::uint8_t* data, std::size_t size) {
    serialization::Deserializer in{data, size};
    Tuple arguments{};
    std::apply([&in](auto&... argument) { (serialization::deserialize(in, argument), ...); },
               arguments);
    return arguments;
}

// The exception a client's future gets for a reply code other than 0.
template <class M>
std::exception_ptr ReplyError(std::uint8_t code, const std::uint8_t* payload, std::size_t size) {
    namespace reply_code = px::com::someip::reply_code;
    if (auto error = M::GetApplicationErrorExceptionPtr(
            code, std::vector<std::uint8_t>(payload, payload + size))) {
        return error;
    }
    if (code == reply_code::kServiceNotAvailable) {
        return std::make_exception_ptr(
            px::com::Service_not_available_exception("the service instance is not available"));
    }
    return std::make_exception_ptr(
        px::com::Transport_exception("the call failed with reply code " + std::to_string(code)));
}

}  // namespace ara::com::internal
