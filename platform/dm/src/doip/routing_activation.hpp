// What the entity does with a routing activation request, decided from what it knows when the
// request comes: a pure function, so that a table of cases pins it.
#pragma once

#include <cstdint>

namespace tdia::dm::doip {

// The activation types served: default and WWH-OBD.
constexpr std::uint8_t kActivationDefault = 0x00;
constexpr std::uint8_t kActivationWwhObd = 0x01;

struct ActivationFacts {
    std::uint16_t source{};
    std::uint8_t type{};
    bool testerKnown{};            // the source is one of the configured testers
    bool activated{};              // this connection is activated already,
    std::uint16_t activeSource{};  // for this source
    bool activating{};             // an activation of this connection waits for alive checks
    bool sourceElsewhere{};        // another connection is activated for the source
    bool socketsTaken{};           // as many connections are activated as are allowed
};

enum class ActivationStep : std::uint8_t {
    kRespond,  // answer with the code; the connection ends unless it is success
    kIgnore,   // an activation of this connection already waits
    // The source's other connection may have died without a word: ask it. Alive, the answer is
    // activation::kSourceActiveElsewhere; gone, decide again.
    kCheckOther,
    // The testers that no longer answer give their sockets up first: ask every activated
    // connection. One gone, decide again; all there, activation::kAllSocketsTaken.
    kCheckAll,
    kActivate,  // activate, and answer activation::kSuccess
};

struct ActivationDecision {
    ActivationStep step{};
    std::uint8_t code{};  // for kRespond
};

ActivationDecision DecideActivation(const ActivationFacts& facts);

}  // namespace tdia::dm::doip
