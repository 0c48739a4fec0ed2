// The transport's own messages between two runtimes: who a process is, the instances it offers
// and withdraws, and the subscriptions of its clients to events of the other's instances with
// their acknowledgements. They travel as SOME/IP messages of a service number that no offered
// instance gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace px::com::binding::internal {

inline constexpr std::uint16_t kControlService = 0xFFFF;

namespace control {

enum Kind : std::uint16_t {
    kHello = 1,
    kOffer = 2,
    kStopOffer = 3,
    kSubscribe = 4,
    kUnsubscribe = 5,
    kSubscribed = 6,
};

// The first message on every connection, both ways.
struct Hello {
    // Its size, header included: the most a connection may send before it.
    static constexpr std::size_t kSize = 20;
    std::uint32_t pid{0};
    friend bool operator==(const Hello& a, const Hello& b) { return a.pid == b.pid; }
};

// An instance offered, under a number of the offering process.
struct Offer {
    std::uint16_t number{0};
    std::uint32_t descriptionWord{0};
    std::string service;
    std::string instance;
    friend bool operator==(const Offer& a, const Offer& b) {
        return a.number == b.number && a.descriptionWord == b.descriptionWord &&
               a.service == b.service && a.instance == b.instance;
    }
};

struct StopOffer {
    std::uint16_t number{0};
    friend bool operator==(const StopOffer& a, const StopOffer& b) { return a.number == b.number; }
};

// A client of the sending process subscribes to, or unsubscribes from, an event of an instance
// of the receiving process.
struct Subscription {
    bool subscribe{true};
    std::uint16_t number{0};
    std::uint16_t eventId{0};
    std::uint16_t clientId{0};
    friend bool operator==(const Subscription& a, const Subscription& b) {
        return a.subscribe == b.subscribe && a.number == b.number && a.eventId == b.eventId &&
               a.clientId == b.clientId;
    }
};

// The receiving process's client has been subscribed to an event of an instance of the sending
// process, after it was sent what a new subscriber gets first.
struct Subscribed {
    std::uint16_t number{0};
    std::uint16_t eventId{0};
    std::uint16_t clientId{0};
    friend bool operator==(const Subscribed& a, const Subscribed& b) {
        return a.number == b.number && a.eventId == b.eventId && a.clientId == b.clientId;
    }
};

using Message = std::variant<Hello, Offer, StopOffer, Subscription, Subscribed>;

// The whole message, header included.
std::vector<std::uint8_t> Encode(const Message& message);

// The message whose header names this kind (the method identifier) and carries this payload.
// Throws std::out_of_range when the payload is too short for the kind and std::invalid_argument
// for a kind that does not exist; bytes after the message's fields are ignored.
Message Decode(std::uint16_t kind, const std::uint8_t* payload, std::size_t size);

}  // namespace control

}  // namespace px::com::binding::internal
