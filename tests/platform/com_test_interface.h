// A small interface for the runtime's own tests, written in the shape the generator produces.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include "ara/com/internal/proxy.h"
#include "ara/com/internal/skeleton.h"
#include "px/com/someip/serialization.h"

namespace comtest {

// Gathers the identifiers and nested types that the Proxy and Skeleton templates below are
// instantiated with: one method, two fields and one application error.
class Calculator {
public:
    static constexpr const char* service_id = "comtest::Calculator";
    static constexpr std::uint32_t description_word = 0x30002;

    // Application error with error id 2 whose only payload is one byte. serialize writes m_code
    // and the payload constructor reads it back, so a code of 7 sent as {7} arrives as a Refused
    // with code 7.
    class Refused : public px::com::Application_error_exception {
    public:
        explicit Refused(std::uint8_t code) : m_code{code} {}
        // Reads only the first byte and ignores any that follow. An empty payload throws
        // std::out_of_range instead of building a Refused with code 0.
        explicit Refused(const std::vector<std::uint8_t>& payload) {
            if (payload.empty()) {
                throw std::out_of_range(px::com::someip::serialization::kReadBeyondEnd);
            }
            m_code = payload[0];
        }
        const char* what() const noexcept override { return "Calculator::Refused::2"; }
        // Must stay equal to the id that Add::GetApplicationErrorExceptionPtr turns back into a
        // Refused, or a received error 2 would not map to this type.
        std::uint8_t error() const noexcept override { return 2; }
        void serialize(px::com::someip::serialization::Serializer& out) const override {
            out.write_u8(m_code);
        }
        std::uint8_t code() const noexcept { return m_code; }

    private:
        std::uint8_t m_code{0};
    };

    class Add {
    public:
        static constexpr std::uint16_t method_id = 0;
        static constexpr const char* name = "Add";
        using Arguments = std::tuple<std::uint32_t, std::uint32_t>;
        // The non-const for_each_member lets a visitor assign dataElement1, and the const one lets
        // it only read it. Both visit that single member.
        struct Output {
            static constexpr bool someip_method_output = true;
            std::uint32_t dataElement1{0};
            template <class F>
            void for_each_member(F&& f) {
                f(dataElement1);
            }
            template <class F>
            void for_each_member(F&& f) const {
                f(dataElement1);
            }
        };
        // Id 2 gives an exception_ptr holding a Refused built from the payload, and any other id
        // gives null. With id 2 and an empty payload, the Refused constructor throws out_of_range
        // out of this function instead of returning.
        static std::exception_ptr GetApplicationErrorExceptionPtr(
            std::uint8_t errorId, const std::vector<std::uint8_t>& payload) {
            return errorId == 2 ? std::make_exception_ptr(Refused{payload}) : nullptr;
        }
    };

    // A field of one u32 with notifier 0 and a getter with method id 1. Across the interface,
    // method ids 0, 1 and 2 and notifier ids 0 and 1 are each used once.
    class Level {
    public:
        using value_type = std::uint32_t;
        static constexpr const char* name = "Level";
        static constexpr std::uint16_t notifier_id = 0;
        class Get {
        public:
            static constexpr std::uint16_t method_id = 1;
            static constexpr const char* name = "Level::Get";
            using Arguments = std::tuple<>;
            using Output = value_type;
            // The getter declares no application errors, so every error id yields null.
            static std::exception_ptr GetApplicationErrorExceptionPtr(
                std::uint8_t, const std::vector<std::uint8_t>&) {
                return nullptr;
            }
        };
    };

    class Names {
    public:
        using value_type = std::vector<std::string>;
        static constexpr const char* name = "Names";
        static constexpr std::uint16_t notifier_id = 1;
        class Get {
        public:
            static constexpr std::uint16_t method_id = 2;
            static constexpr const char* name = "Names::Get";
            using Arguments = std::tuple<>;
            using Output = value_type;
            static std::exception_ptr GetApplicationErrorExceptionPtr(
                std::uint8_t, const std::vector<std::uint8_t>&) {
                return nullptr;
            }
        };
    };
};

class CalculatorProxy : public ara::com::internal::proxy::Proxy<Calculator> {
public:
    // Members are built in declaration order (Level, Names, Add), each bound to the Port() of the
    // Proxy base, which is constructed before them.
    explicit CalculatorProxy(const HandleType& handle)
        : Proxy{handle}, Level{Port()}, Names{Port()}, Add{Port()} {}
    ara::com::internal::proxy::Field<Calculator::Level> Level;
    ara::com::internal::proxy::Field<Calculator::Names> Names;
    ara::com::internal::proxy::Method<Calculator::Add> Add;
};

class CalculatorSkeleton : public ara::com::internal::skeleton::Skeleton<Calculator> {
public:
    // The lambda given to m_Add captures this and calls the virtual Add, so each incoming call's
    // two arguments reach the subclass's override.
    CalculatorSkeleton(const qm::com::runtime::Instance_id& instance,
                       px::com::Method_call_processing_mode mode)
        : Skeleton{instance, mode},
          Level{Port()},
          Names{Port()},
          m_Add{Port(), [this](const std::uint32_t& a, const std::uint32_t& b) { return Add(a, b); }} {}
    // Pure virtual: the skeleton is abstract, and a subclass supplies each answer as a future of
    // Output.
    virtual qm::com::Future<Calculator::Add::Output> Add(std::uint32_t a, std::uint32_t b) = 0;

    ara::com::internal::skeleton::Field<Calculator::Level> Level;
    ara::com::internal::skeleton::Field<Calculator::Names> Names;

private:
    ara::com::internal::skeleton::Method<Calculator::Add> m_Add;
};

}  // namespace comtest
