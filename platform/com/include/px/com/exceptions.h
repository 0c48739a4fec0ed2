// Exceptions of the binding: infrastructure failures that a client sees instead of a reply, and
// the base of every application error a service declares.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace px::com {

namespace someip::serialization {
class Serializer;
}

class Infrastructure_exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The call could not be carried out or was answered with a code the client cannot map.
class Transport_exception : public Infrastructure_exception {
  public:
    using Infrastructure_exception::Infrastructure_exception;
};

// The instance is not offered (any more).
class Service_not_available_exception : public Infrastructure_exception {
  public:
    using Infrastructure_exception::Infrastructure_exception;
};

// A skeleton or proxy was built with arguments the binding cannot accept.
class Invalid_argument_exception : public Infrastructure_exception {
  public:
    using Infrastructure_exception::Infrastructure_exception;
};

// Base of the application errors of generated interfaces. error() is the identifier sent as
// the reply code; serialize() writes the error's payload.
class Application_error_exception : public std::exception {
  public:
    ~Application_error_exception() override = default;
    virtual std::uint8_t error() const noexcept = 0;
    virtual void serialize(someip::serialization::Serializer& serializer) const = 0;
};

}  // namespace px::com
