// The Diagnostic Manager's core: the one ECU that every front end (DoIP/UDS, and any other) sees.
// It knows the configuration and the application, holds the fault memory, the security attempts
// and the lock that all conversations share, and resets the ECU. Everything runs on the
// Diagnostic Manager's loop; the application's replies and the clock's timers come there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app_link.hpp"
#include "config.hpp"
#include "core/clock.hpp"
#include "core/conversation.hpp"
#include "core/fault_memory.hpp"
#include "core/security.hpp"

namespace tdia::dm {

class Ecu {
  public:
    Ecu(Config config, AppLink& app, Clock& clock);
    ~Ecu();
    Ecu(const Ecu&) = delete;
    Ecu& operator=(const Ecu&) = delete;

    const Config& Configuration() const { return m_config; }
    AppLink& App() { return m_app; }
    Clock& Timers() { return m_clock; }
    FaultMemory& Faults() { return m_faults; }
    SecurityAttempts& Security() { return m_security; }

    // A conversation for a tester (its address names it to the application; peer names it in
    // the log), carried by front. The front closes it (or lets it go) before the front or this
    // Ecu goes.
    std::shared_ptr<Conversation> Open(Conversation::Front& front, std::uint16_t tester,
                                       std::string peer);

    // What an ECU reset of that type leaves of the Diagnostic Manager's state: every
    // conversation starts again, DTC setting is on, the security attempts stay.
    void Reset(std::uint8_t type);

    // The ECU's lock: held by one conversation at a time until it gives it back, its expiry
    // runs out or the conversation ends. Taking it again renews the expiry; false when another
    // conversation holds it.
    bool TakeLock(const Conversation& by, std::chrono::milliseconds expiry);
    void ReleaseLock(const Conversation& by);
    const Conversation* LockHolder() const { return m_lockHolder; }
    // Whether the conversation may change the ECU: no other one holds the lock.
    bool MayChange(const Conversation& who) const;

    // Ends the timers; the conversations are closed by their fronts.
    void Stop();

  private:
    friend class Conversation;
    void Forget(Conversation* conversation);

    Config m_config;
    AppLink& m_app;
    Clock& m_clock;
    FaultMemory m_faults;
    SecurityAttempts m_security;
    std::set<Conversation*> m_conversations;
    const Conversation* m_lockHolder{nullptr};
    std::unique_ptr<Timer> m_lockExpiry;
};

}  // namespace tdia::dm
