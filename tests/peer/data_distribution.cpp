/*
 * Plays the diagnostic-data-distribution service and a chassis-dynamometer notification service
 * for tests. DataDistribution owns a skeleton Service whose fields the outer methods reach under
 * its mutex: SetValue fills the map the values method answers from, SetReply chooses how the next
 * calls are answered, and ReleaseHeld, HeldCalls, Requests and WaitForCalls read or drain what the
 * calls left behind. Hash elements go out through the skeleton's field, without the mutex.
 * ChassisDynamometerMode offers its skeleton for its whole lifetime.
 */
#include "data_distribution.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tdia::peer {

namespace {

namespace datatypes = zul::services::diagnosticdatadistribution::datatypes;
using Interface = zul::services::diagnosticdatadistribution::DiagnosticDataDistribution;
using ValuesOutput = Interface::getDiagnosticDataValues::Output;
constexpr auto kParallel = px::com::Method_call_processing_mode::kEvent;

}  // namespace

class DataDistribution::Service : public zul::services::diagnosticdatadistribution::skeleton::
                                      DiagnosticDataDistributionSkeleton {
  public:
    explicit Service(const std::string& instance)
        : DiagnosticDataDistributionSkeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
        // Gives the hash field an empty initial value before the service can be offered.
        dataValuesHash.Update({});
    }
    ~Service() override {
        StopOfferService();
        // Calls still held or never answered fail now, as they would when the service ends.
        std::lock_guard<std::mutex> lock{mutex};
        held.clear();
    }

    // Answers at once with a default output and is not recorded in requests.
    qm::com::Future<Interface::getDiagnosticData::Output> getDiagnosticData(
        std::uint32_t, std::uint32_t) override {
        return qm::com::MakeReadyFuture(Interface::getDiagnosticData::Output{});
    }

    // Records the request, then builds one answer: the fixed hash 0x1234 and
    // DIAG_RESULT_WRONG_PARAMETER, unless the first id has a value set, whose bytes and return
    // type replace the result type and fill the data; ids after the first are ignored, and an
    // empty list always gets the default.
    qm::com::Future<ValuesOutput> getDiagnosticDataValues(
        std::uint32_t nameSpace, const datatypes::DT_ListOfIds& ids) override {
        qm::com::Promise<ValuesOutput> promise;
        auto future = promise.get_future();
        {
            std::lock_guard<std::mutex> lock{mutex};
            requests.push_back(Request{nameSpace, ids.ids});
            ValuesOutput output;
            output.dataElement1.hashvalue = 0x1234;
            output.dataElement1.diagReturnType =
                datatypes::DiagnosticValuesResultType_diagReturnType::DIAG_RESULT_WRONG_PARAMETER;
            const auto value = ids.ids.empty() ? values.end() : values.find(ids.ids.front());
            if (value != values.end()) {
                output.dataElement1.diagnosticData = value->second.first;
                output.dataElement1.diagReturnType =
                    static_cast<datatypes::DiagnosticValuesResultType_diagReturnType>(
                        value->second.second);
            }
            // kHold and kFail count holdCount down and fall back to kAnswer when it reaches zero;
            // e.g. SetReply(kHold, 2) holds the next two calls and answers the third at once.
            // kNever does not count down.
            Reply current = reply;
            if ((reply == Reply::kHold || reply == Reply::kFail) && --holdCount == 0) {
                reply = Reply::kAnswer;
            }
            switch (current) {
                case Reply::kAnswer:
                    promise.set_value(output);
                    break;
                case Reply::kHold:
                    held.emplace_back(std::move(promise), output);
                    break;
                case Reply::kNever:
                    held.emplace_back(std::move(promise), std::nullopt);
                    break;
                // Notified here because the throw skips the notify below; the request is already
                // recorded, so WaitForCalls counts a failed call too, and the lock_guard releases
                // the mutex as the exception leaves.
                case Reply::kFail:
                    changed.notify_all();
                    throw std::runtime_error("the data-distribution service failed");
            }
        }
        changed.notify_all();
        return future;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::uint64_t, std::pair<std::vector<std::uint8_t>, std::uint32_t>> values;
    Reply reply{Reply::kAnswer};
    std::size_t holdCount{0};  // calls left for kHold or kFail
    std::vector<Request> requests;
    // A held call with its answer; one without answer is never released.
    std::deque<std::pair<qm::com::Promise<ValuesOutput>, std::optional<ValuesOutput>>> held;
};

DataDistribution::DataDistribution(const std::string& instance, bool offer)
    : m_service{std::make_unique<Service>(instance)} {
    if (offer) {
        Offer();
    }
}

DataDistribution::~DataDistribution() = default;

void DataDistribution::Offer() {
    m_service->OfferService();
}

void DataDistribution::Withdraw() {
    m_service->StopOfferService();
}

// Converts each (namespace, hash) pair to a HashElement in order and publishes the list as the
// field's whole new value.
void DataDistribution::SetHashes(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& hashes) {
    std::vector<HashElement> elements;
    for (const auto& [nameSpace, hash] : hashes) {
        HashElement element;
        element.name_space = nameSpace;
        element.hashValue = hash;
        elements.push_back(element);
    }
    SetHashElements(elements);
}

void DataDistribution::SetHashElements(const std::vector<HashElement>& elements) {
    m_service->dataValuesHash.Update(elements);
}

void DataDistribution::SetValue(std::uint64_t did, std::vector<std::uint8_t> bytes,
                                std::uint32_t returnType) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->values[did] = {std::move(bytes), returnType};
}

void DataDistribution::SetReply(Reply reply, std::size_t count) {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->reply = reply;
    m_service->holdCount = count;
}

// Two passes under the lock: the first moves each entry that has an answer out, the second erases
// them, which works because a moved-from optional stays engaged. Entries without an answer, from
// kNever, stay held. The promises are then resolved outside the lock.
void DataDistribution::ReleaseHeld() {
    std::deque<std::pair<qm::com::Promise<ValuesOutput>, std::optional<ValuesOutput>>> released;
    {
        std::lock_guard<std::mutex> lock{m_service->mutex};
        for (auto& call : m_service->held) {
            if (call.second) {
                released.push_back(std::move(call));
            }
        }
        auto& held = m_service->held;
        for (auto call = held.begin(); call != held.end();) {
            call = call->second ? held.erase(call) : call + 1;
        }
    }
    for (auto& [promise, output] : released) {
        promise.set_value(*output);
    }
}

// Counts kNever entries too, which ReleaseHeld leaves in place.
std::size_t DataDistribution::HeldCalls() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->held.size();
}

std::vector<DataDistribution::Request> DataDistribution::Requests() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->requests;
}

std::size_t DataDistribution::Calls() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->requests.size();
}

// Returns false when the timeout passed before count requests arrived; held and failed calls count
// as well.
bool DataDistribution::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout,
                                       [&] { return m_service->requests.size() >= count; });
}

// The notifications field gets an empty value before the offer; the service is offered on
// construction and withdrawn on destruction.
ChassisDynamometerMode::ChassisDynamometerMode(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.notifications.Update({});
    m_skeleton.OfferService();
}

ChassisDynamometerMode::~ChassisDynamometerMode() {
    m_skeleton.StopOfferService();
}

void ChassisDynamometerMode::SetNotifications(const std::vector<Notification>& notifications) {
    m_skeleton.notifications.Update(notifications);
}

// Replaces the whole notification list with a single entry of type 2 carrying the value.
void ChassisDynamometerMode::SetMode(std::uint32_t value) {
    Notification notification;
    notification.type = 2U;
    notification.value = value;
    SetNotifications({notification});
}

}  // namespace tdia::peer
