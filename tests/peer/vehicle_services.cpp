/*
 * Implements the simulated services declared in the header, each wrapping a generated skeleton.
 * Every wrapper's private constructor takes a peer process that may be null, gives each field an
 * initial value and registers any Get handlers. The public constructors delegate to it, and only
 * the instance-only one offers at once. DiagnosticConversation and ProgrammingPreCondition own a
 * nested skeleton subclass whose handlers read the test's chosen reply under its mutex and signal
 * a condition variable, so test threads can wait for call counts. UpdateCoordination, Distance and
 * Time pass each report to Reported before sending it.
 */
#include "vehicle_services.hpp"

#include <deque>
#include <stdexcept>
#include <utility>

#include "px/com/exceptions.h"

namespace tdia::peer {

namespace {
// Method-call processing mode given to both nested skeleton subclasses below.
constexpr auto kParallel = px::com::Method_call_processing_mode::kEvent;
}

// The null process puts the skeleton in the test's own process. Offer runs after the delegated
// constructor has given every field its empty value, so the service is never offered without them.
ClampControl::ClampControl(const std::string& instance) : ClampControl{nullptr, instance} {
    Offer();
}

ClampControl::ClampControl(px::com::runtime::Peer_process& process, const std::string& instance)
    : ClampControl{&process, instance} {}

// Each field gets an empty value here. Offering is left to the public constructors or to the test.
ClampControl::ClampControl(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->clamps.Update({});
    m_skeleton->notifications.Update({});
    m_skeleton->specialStates.Update({});
}

void ClampControl::SetClamps(const std::vector<Clamp>& clamps) {
    m_skeleton->clamps.Update(clamps);
}

// SetTerminal15(true) sends the single record {clampId 1, clampState true}. Because the whole list
// is replaced, any clamps set earlier disappear.
void ClampControl::SetTerminal15(bool on) {
    Clamp clamp;
    clamp.clampId = 1U;
    clamp.clampState = on;
    SetClamps({clamp});
}

Immobilizer::Immobilizer(const std::string& instance) : Immobilizer{nullptr, instance} {
    Offer();
}

Immobilizer::Immobilizer(px::com::runtime::Peer_process& process, const std::string& instance)
    : Immobilizer{&process, instance} {}

Immobilizer::Immobilizer(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->info.Update({});
    m_skeleton->notifications.Update({});
}

void Immobilizer::SetInfo(const std::vector<Info>& info) {
    m_skeleton->info.Update(info);
}

// Replaces the whole info list with one element 1, so other elements set earlier are dropped.
void Immobilizer::SetVin(const std::string& vin) {
    Info element;
    element.elementId = 1U;
    element.vin = vin;
    SetInfo({element});
}

// Several conversations can share one journal, and their Cancel handlers may run on different
// threads, so every access takes the mutex.
void DiagnosticConversation::Journal::Write(std::string entry) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_entries.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so the caller can read it while handlers keep writing.
std::vector<std::string> DiagnosticConversation::Journal::Entries() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_entries;
}

// Skeleton subclass that answers Cancel. Its state is read and written both by the handler thread
// and by the test through DiagnosticConversation, always under mutex.
class DiagnosticConversation::Service
    : public px::dm::diagnosticconversation::skeleton::DiagnosticConversationSkeleton {
  public:
    Service(const std::string& instance, Journal* entries)
        : DiagnosticConversationSkeleton{qm::com::runtime::Instance_id{instance}, kParallel},
          name{instance},
          journal{entries} {}
    ~Service() override { StopOfferService(); }

    // Counts the call and snapshots the answer mode under the lock, then wakes WaitForCancels
    // before journalling. A later AnswerWith therefore does not change a Cancel that has already
    // arrived. The journal gets "cancel" first, then either "answer" or, when the gate wait fails,
    // "gave up".
    qm::com::Future<void> Cancel() override {
        Answer current;
        {
            std::lock_guard<std::mutex> lock{mutex};
            ++cancels;
            current = answer;
        }
        changed.notify_all();
        Write("cancel");
        if (current == Answer::kFailure) {
            throw std::runtime_error("the conversation cannot be cancelled");
        }
        // For kAfterGate the handler thread blocks here until the gate is opened. When Wait
        // returns false, the call ends with an exception instead of an answer.
        if (current == Answer::kAfterGate && !gate.Wait()) {
            Write("gave up");
            throw std::runtime_error("the gate was never opened");
        }
        Write("answer");
        return qm::com::MakeReadyFuture();
    }

    // The journal is null for conversations built with the first constructor, and then nothing is
    // recorded.
    void Write(const std::string& what) {
        if (journal != nullptr) {
            journal->Write(name + " " + what);
        }
    }

    const std::string name;
    Journal* const journal;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t cancels{0};
    Answer answer{Answer::kAtOnce};
    tdia::test::Gate gate;
};

// With reportStatus true the status starts as "not active" (activityStatus 1). Otherwise the field
// gets no value, and Get answers with a default Status from the registered handler.
DiagnosticConversation::DiagnosticConversation(const std::string& instance,
                                               px::com::runtime::Peer_process* process,
                                               bool reportStatus)
    : m_service{BuildOn<Service>(process, instance, nullptr)} {
    m_service->Identifier.Update({});
    if (reportStatus) {
        SetActive(false);
    } else {
        // Offerable without a value: a Get is answered, a subscriber gets nothing yet.
        m_service->Status.RegisterGetHandler([] { return qm::com::MakeReadyFuture(Status{}); });
    }
    Offer();
}

// Unlike the other constructor, this one does not offer. The status is set with every member
// absent.
DiagnosticConversation::DiagnosticConversation(px::com::runtime::Peer_process& process,
                                               const std::string& instance, Journal& journal)
    : m_service{BuildOn<Service>(&process, instance, &journal)} {
    m_service->Identifier.Update({});
    SetStatus({});
}

DiagnosticConversation::~DiagnosticConversation() {
    m_service->gate.Open();
    m_service.reset();
}

void DiagnosticConversation::Offer() {
    m_service->OfferService();
}

void DiagnosticConversation::Withdraw() {
    m_service->StopOfferService();
}

// SetActive(true) stores activityStatus 0, and SetActive(false) stores 1.
void DiagnosticConversation::SetActive(bool active) {
    Status status;
    // Any value but 0 means the conversation is not active.
    status.activityStatus = static_cast<px::dm::types::ActivityStatusType>(active ? 0 : 1);
    SetStatus(status);
}

void DiagnosticConversation::SetStatus(const Status& status) {
    m_service->Status.Update(status);
}

// Takes effect from the next Cancel, since each call reads the mode once on arrival.
void DiagnosticConversation::AnswerWith(Answer answer) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->answer = answer;
}

tdia::test::Gate& DiagnosticConversation::AnswerGate() {
    return m_service->gate;
}

const std::string& DiagnosticConversation::Instance() const {
    return m_service->name;
}

std::size_t DiagnosticConversation::Cancels() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->cancels;
}

// The predicate is checked again on every wakeup, so spurious wakeups are ignored. Returns false
// if the timeout passes with fewer than count calls.
bool DiagnosticConversation::WaitForCancels(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout, [&] { return m_service->cancels >= count; });
}

Chassis::Chassis(const std::string& instance) : Chassis{nullptr, instance} {
    Offer();
}

Chassis::Chassis(px::com::runtime::Peer_process& process, const std::string& instance)
    : Chassis{&process, instance} {}

Chassis::Chassis(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->axes.Update({});
    m_skeleton->espSystemInfo.Update({});
    m_skeleton->notifications.Update({});
    m_skeleton->velocityInfo.Update({});
    m_skeleton->wheels.Update({});
}

void Chassis::SetVelocity(const std::vector<Velocity>& records) {
    m_skeleton->velocityInfo.Update(records);
}

// SetLogicalVelocity(50) sends one record: element 1, logicalVelocity 50, meanVelocityValueType 3.
// This replaces every velocity record set before.
void Chassis::SetLogicalVelocity(std::uint32_t velocity) {
    Velocity element;
    element.elementId = 1U;
    element.logicalVelocity = velocity;
    element.meanVelocityValueType = 3U;
    SetVelocity({element});
}

Powertrain::Powertrain(const std::string& instance) : Powertrain{nullptr, instance} {
    Offer();
}

Powertrain::Powertrain(px::com::runtime::Peer_process& process, const std::string& instance)
    : Powertrain{&process, instance} {}

Powertrain::Powertrain(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->displayValues.Update({});
    m_skeleton->notifications.Update({});
    m_skeleton->status.Update({});
}

void Powertrain::SetDisplayValues(const std::vector<DisplayValues>& records) {
    m_skeleton->displayValues.Update(records);
}

void Powertrain::SetStatus(const std::vector<Status>& records) {
    m_skeleton->status.Update(records);
}

// Only the display values are replaced. The status field keeps what was set last.
void Powertrain::SetActive(bool active) {
    DisplayValues element;
    element.elementId = 1U;
    element.isPowertrainActive = active;
    SetDisplayValues({element});
}

// Only the status field is replaced. The display values keep what was set last.
void Powertrain::SetPropulsionState(std::uint32_t state) {
    Status element;
    element.elementId = 1U;
    element.powertrainAndPropulsionState = state;
    SetStatus({element});
}

namespace {

using PreConditionOutput = qm::swl::ProgrammingPreCondition::GetPreCondition::Output;

// Casts the raw byte straight to the status enum without a range check, so any byte can be
// answered.
PreConditionOutput PreConditionStatus(std::uint8_t status) {
    return PreConditionOutput{static_cast<qm::swl::types::PreConditionStatusType>(status)};
}

// An error reply under the service's error identifier but without the byte it must carry.
class ErrorWithoutPayload : public px::com::Application_error_exception {
  public:
    const char* what() const noexcept override { return "error without payload"; }
    std::uint8_t error() const noexcept override {
        return qm::swl::ProgrammingPreCondition::ServiceFailed::error_id;
    }
    void serialize(px::com::someip::serialization::Serializer&) const override {}
};

}  // namespace

class ProgrammingPreCondition::Service : public qm::swl::skeleton::ProgrammingPreConditionSkeleton {
  public:
    Service(const std::string& instance, std::uint8_t initial)
        : ProgrammingPreConditionSkeleton{qm::com::runtime::Instance_id{instance}, kParallel},
          status{initial} {}
    // Held calls go after the offer: a call still held then fails as a broken promise.
    ~Service() override { StopOfferService(); }

    // The observer is copied under the lock but run outside it, so it may call methods of
    // ProgrammingPreCondition that take the same mutex. The call is counted and waiters are woken
    // before the reply mode is chosen, so even throwing and held calls are counted.
    qm::com::Future<PreConditionOutput> GetPreCondition() override {
        std::function<void()> observer;
        {
            std::lock_guard<std::mutex> lock{mutex};
            observer = onCall;
        }
        if (observer) {
            observer();
        }
        qm::com::Promise<PreConditionOutput> promise;
        auto future = promise.get_future();
        {
            std::lock_guard<std::mutex> lock{mutex};
            ++calls;
            changed.notify_all();
            switch (reply) {
                case Reply::kStatus:
                    promise.set_value(PreConditionStatus(status));
                    break;
                case Reply::kServiceFailed:
                    promise.set_exception(qm::swl::ProgrammingPreCondition::ServiceFailed{
                        static_cast<qm::swl::types::PreConditionStatusType>(status)});
                    break;
                case Reply::kErrorWithoutPayload:
                    promise.set_exception(ErrorWithoutPayload{});
                    break;
                case Reply::kHandlerThrows:
                    // The throw leaves the lock through the lock_guard. The promise is destroyed
                    // unset and no future is returned.
                    throw std::runtime_error("the pre-condition service failed");
                case Reply::kHold:
                    // The future is returned unresolved. The promise waits at the back of held
                    // until AnswerAgain or ReleaseOldest sets it.
                    held.push_back(std::move(promise));
                    break;
            }
        }
        return future;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Reply reply{Reply::kStatus};
    std::uint8_t status;
    std::size_t calls{0};
    std::function<void()> onCall;
    // Calls held in arrival order, with the oldest at the front.
    std::deque<qm::com::Promise<PreConditionOutput>> held;
    // Changed only after OfferService or StopOfferService has returned.
    bool offered{false};
};

// Built directly in the test's process, not through BuildOn, and offered at once.
ProgrammingPreCondition::ProgrammingPreCondition(std::uint8_t status, const std::string& instance)
    : m_service{std::make_unique<Service>(instance, status)} {
    Offer();
}

ProgrammingPreCondition::ProgrammingPreCondition(px::com::runtime::Peer_process& process,
                                                 const std::string& instance)
    : m_service{BuildOn<Service>(&process, instance, std::uint8_t{0})} {}

ProgrammingPreCondition::~ProgrammingPreCondition() = default;

void ProgrammingPreCondition::Offer() {
    m_service->OfferService();
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->offered = true;
}

void ProgrammingPreCondition::Withdraw() {
    m_service->StopOfferService();
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->offered = false;
}

bool ProgrammingPreCondition::Offered() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->offered;
}

// Sets both the mode and the byte. SetStatus changes only the byte and keeps the mode.
void ProgrammingPreCondition::Answer(Reply reply, std::uint8_t status) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->reply = reply;
    m_service->status = status;
}

void ProgrammingPreCondition::SetStatus(std::uint8_t status) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->status = status;
}

// Keeps the status byte, so AnswerAgain later answers with it.
void ProgrammingPreCondition::Silence() {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->reply = Reply::kHold;
}

// The mode switch and the taking of the held calls happen under one lock. A call arriving
// afterwards is answered at once and is never left in held. The promises are set outside the lock;
// for example, two held calls and status 5 both get 5.
void ProgrammingPreCondition::AnswerAgain() {
    std::deque<qm::com::Promise<PreConditionOutput>> held;
    std::uint8_t status = 0;
    {
        std::lock_guard<std::mutex> lock{m_service->mutex};
        m_service->reply = Reply::kStatus;
        held.swap(m_service->held);
        status = m_service->status;
    }
    for (auto& promise : held) {
        promise.set_value(PreConditionStatus(status));
    }
}

// Throws logic_error when nothing is held. The front promise is taken under the lock and answered
// after releasing it.
void ProgrammingPreCondition::ReleaseOldest(std::uint8_t status) {
    qm::com::Promise<PreConditionOutput> promise;
    {
        std::lock_guard<std::mutex> lock{m_service->mutex};
        if (m_service->held.empty()) {
            throw std::logic_error("no call is held");
        }
        promise = std::move(m_service->held.front());
        m_service->held.pop_front();
    }
    promise.set_value(PreConditionStatus(status));
}

std::size_t ProgrammingPreCondition::Calls() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->calls;
}

std::size_t ProgrammingPreCondition::HeldCalls() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->held.size();
}

bool ProgrammingPreCondition::WaitForCalls(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout, [&] { return m_service->calls >= count; });
}

// Only the counter is reset. Held calls stay held, and waiters are not woken.
void ProgrammingPreCondition::ResetCalls() {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->calls = 0;
}

// Replaces any earlier observer. An empty function stops the calls to it.
void ProgrammingPreCondition::OnCall(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->onCall = std::move(observer);
}

UpdateCoordination::UpdateCoordination(const std::string& instance)
    : UpdateCoordination{nullptr, instance, {}} {
    Offer();
}

UpdateCoordination::UpdateCoordination(px::com::runtime::Peer_process& process,
                                       const std::string& instance, std::vector<Record> initial)
    : UpdateCoordination{&process, instance, std::move(initial)} {}

// The Get handler captures this and is registered before the first Report. The initial records
// therefore pass through Reported before any Get can be answered.
UpdateCoordination::UpdateCoordination(px::com::runtime::Peer_process* process,
                                       const std::string& instance, std::vector<Record> initial)
    : m_skeleton{process, instance} {
    m_skeleton->supplyVoltage.Update({});
    m_skeleton->diagnosticInformation.RegisterGetHandler([this] { return AnswerGet(); });
    Report(std::move(initial));
}

// Reported is called before Update with the same records.
void UpdateCoordination::Report(std::vector<Record> records) {
    Reported(records);
    m_skeleton->diagnosticInformation.Update(records);
}

// Value 7 gives one record of that type whose data is the single byte {7}.
void UpdateCoordination::SetObdDrivingCycleInitiallySet(std::uint8_t value) {
    Record record;
    record.type = zul::services::tavriupdatecoordination::datatypes::
        DT_TavriUpdateCoordination_diagnosticInformation_type::kObdDrivingCycleInitiallySet;
    record.data = std::vector<std::uint8_t>{value};
    Report({record});
}

Distance::Distance(const std::string& instance) : Distance{nullptr, instance} {
    Offer();
}

Distance::Distance(px::com::runtime::Peer_process& process, const std::string& instance)
    : Distance{&process, instance} {}

// The Get handler is registered after the empty update, and all later reports go through
// SetDistances.
Distance::Distance(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->notifications.Update({});
    m_skeleton->distances.Update({});
    m_skeleton->distances.RegisterGetHandler([this] { return AnswerGet(); });
}

void Distance::SetDistances(const std::vector<Record>& records) {
    Reported(records);
    m_skeleton->distances.Update(records);
}

// SetMileage(1200) sends one record with elementType 3, value 1200 and qualifier 0, replacing
// every earlier distance record.
void Distance::SetMileage(std::uint64_t value) {
    Record element;
    element.elementType = 3U;
    element.value = value;
    element.qualifier = 0U;
    SetDistances({element});
}

Time::Time(const std::string& instance) : Time{nullptr, instance} {
    Offer();
}

Time::Time(px::com::runtime::Peer_process& process, const std::string& instance)
    : Time{&process, instance} {}

Time::Time(px::com::runtime::Peer_process* process, const std::string& instance)
    : m_skeleton{process, instance} {
    m_skeleton->timeSettings.Update({});
    m_skeleton->times.Update({});
    m_skeleton->times.RegisterGetHandler([this] { return AnswerGet(); });
}

void Time::SetTimes(const std::vector<Record>& records) {
    Reported(records);
    m_skeleton->times.Update(records);
}

// Sends one record with elementType 2, replacing every earlier time record. The Get answer follows
// it through Reported.
void Time::SetSecondsSinceEpoch(std::int64_t seconds) {
    Record element;
    element.elementType = 2U;
    element.secondsSinceEpoch = seconds;
    SetTimes({element});
}

}  // namespace tdia::peer
