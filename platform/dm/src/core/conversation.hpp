// One tester's diagnostic conversation, whichever front end carries it: its session, security
// level, the one request it runs at a time, and the operations a request performs on the ECU
// (reading data identifiers, routines, security access, validation by the application). Runs on
// the Diagnostic Manager's loop; every done callback comes there, only while the request that
// asked is still the running one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_link.hpp"
#include "config.hpp"

namespace tdia::dm {

class Ecu;

namespace session {
constexpr std::uint8_t kDefault = 1;
constexpr std::uint8_t kProgramming = 2;
constexpr std::uint8_t kExtended = 3;
}  // namespace session

// How a request ended, as service validation hears it (the application's confirmation states).
enum class Ending : std::uint8_t {
    kPositive = 0,
    kNegative = 2,
    kPositiveSuppressed = 4,
    kNegativeSuppressed = 5,
    kCancelled = 6,
};

// The routine control steps.
namespace routine {
constexpr std::uint8_t kStart = 1;
constexpr std::uint8_t kStop = 2;
constexpr std::uint8_t kResults = 3;
}  // namespace routine

struct DataValue {
    std::uint16_t did{};
    Bytes value;
};

struct ExtendedRecord {
    std::uint8_t number{};
    Bytes data;
};

class Conversation : public std::enable_shared_from_this<Conversation> {
  public:
    // What carries the conversation to its tester.
    class Front {
      public:
        // The core ends the running request without its handler's answer (an ECU reset, the
        // application's cancel): the front answers it and ends it with End(true).
        virtual void Interrupt() = 0;

      protected:
        ~Front() = default;
    };

    // Negative response code (0: success) and what came with it.
    using Done = std::function<void(std::uint8_t nrc)>;
    template <class T>
    using DoneWith = std::function<void(T value, std::uint8_t nrc)>;

    // Made by Ecu::Open; offers the application a conversation service for the tester.
    Conversation(Ecu& ecu, Front& front, std::uint16_t tester, std::string peer);
    ~Conversation();
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    std::uint16_t Tester() const { return m_tester; }
    const std::string& Peer() const { return m_peer; }
    bool Open() const { return !m_closed; }
    std::uint8_t Session() const { return m_session; }
    // Whether the configured security level is unlocked.
    bool Unlocked() const { return m_unlocked; }

    // The running request, at most one. Begin starts it; an operation's cancel (set by the
    // operation) tells the application's handler when the request ends without its answer.
    void Begin();
    bool Running() const { return m_running; }
    // Ends the running request; with cancelled its handler hears that it ended without it.
    // Returns whether service validation was asked for it: then Confirm tells it how it ended,
    // once the answer has gone.
    bool End(bool cancelled);
    void Confirm(Ending how);

    // Asks service validation first when the configuration submits this request to it; then
    // gets 0 to go on, or the negative response code of the refusal.
    void Validate(const Bytes& request, Done then);
    // Enters the session after validation of the request that asks for it.
    void ChangeSession(std::uint8_t session, const Bytes& request, Done done);
    // The session, without validation: every change locks security access again, and the
    // default session ends this conversation's hold on DTC setting.
    void EnterSession(std::uint8_t session);

    // The known ones of the data identifiers, in order, with their values; an unknown one is left
    // out, none known at all is 0x31.
    void ReadData(const std::vector<std::uint16_t>& dids, DoneWith<std::vector<DataValue>> done);
    // A routine's step (routine::k...): the bytes of its result.
    void ControlRoutine(std::uint16_t rid, std::uint8_t step, DoneWith<Bytes> done);
    // The DTC's extended data records (0xFF: all of them).
    void ReadExtendedData(std::uint32_t dtc, std::uint8_t record,
                          DoneWith<std::vector<ExtendedRecord>> done);
    // Security access for the configured level: a seed (zeros while unlocked), then its key.
    void RequestSeed(const Bytes& parameters, DoneWith<Bytes> done);
    void SendKey(const Bytes& key, Done done);
    // DTC setting for the ECU, held by this conversation while off.
    void SetDtcSetting(bool on);

    // 0x7F or 0x33 when the item may not be used now, else 0.
    std::uint8_t AccessCode(const Access& access) const;

    // As after a start of the ECU: no running request (the front answers it), the default
    // session, security locked.
    void Restart();
    // The application's cancel of this conversation: a restart.
    void Cancel();
    // The tester has gone: its running request is cancelled without an answer, its service is
    // withdrawn, and what it held (DTC setting, the lock) is given back.
    void Close();

  private:
    friend class Ecu;
    void Offer();

    // A continuation that runs only while the request that made it is still the running one.
    template <class F>
    auto Guarded(F f) {
        return [weak = weak_from_this(), id = m_requests, f = std::move(f)](auto&&... args) {
            auto self = weak.lock();
            if (self && self->m_running && self->m_requests == id && !self->m_closed) {
                f(*self, std::forward<decltype(args)>(args)...);
            }
        };
    }

    Ecu& m_ecu;
    const Config& m_config;
    Front& m_front;
    std::uint16_t m_tester;
    std::string m_peer;
    std::unique_ptr<AppLink::Conversation> m_service;
    bool m_closed{false};

    std::uint8_t m_session{session::kDefault};
    bool m_unlocked{false};
    bool m_seedIssued{false};

    bool m_running{false};
    std::uint64_t m_requests{0};
    bool m_validated{false};
    std::function<void()> m_cancel;
};

}  // namespace tdia::dm
