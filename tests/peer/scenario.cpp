#include "peer/scenario.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>

#include "px/com/binding/binding.h"
#include "px/com/exceptions.h"
#include "px/com/someip/message.h"

namespace tdia::peer {
namespace {

namespace reply_code = px::com::someip::reply_code;

// Calls held unanswered by a silent method, at most this many: a caller that keeps calling
// cannot grow the player without bound; older ones get a failure.
constexpr std::size_t kMaxHeldCalls = 256;

// Whether the call's value fits what a "when" gives: every member given equal, numbers also
// given as text, bytes also with other blanks.
bool Fits(const Json& wanted, const Json& actual) {
    if (wanted.is_object()) {
        if (!actual.is_object()) {
            return false;
        }
        for (const auto& [name, value] : wanted.items()) {
            if (!actual.contains(name) || !Fits(value, actual[name])) {
                return false;
            }
        }
        return true;
    }
    if (wanted.is_array()) {
        if (!actual.is_array() || actual.size() != wanted.size()) {
            return false;
        }
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            if (!Fits(wanted[index], actual[index])) {
                return false;
            }
        }
        return true;
    }
    if (wanted == actual) {
        return true;
    }
    if (wanted.is_string() && actual.is_number_integer()) {
        const auto& text = wanted.get_ref<const std::string&>();
        try {
            const bool hex = text.size() > 2 && text[0] == '0' && (text[1] | 0x20) == 'x';
            std::size_t used = 0;
            const auto number = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
            return used == (hex ? text.size() - 2 : text.size()) && Json(number) == actual;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (wanted.is_string() && actual.is_string()) {
        try {
            return ParseHex(wanted.get<std::string>()) == ParseHex(actual.get<std::string>());
        } catch (const ValueError&) {
            return false;
        }
    }
    return false;
}

struct Answer {
    Json when;  // null: any call
    enum class Kind { kOutput, kError, kFail, kSilent } kind{Kind::kOutput};
    std::uint8_t code{0};
    Bytes payload;
};

}  // namespace

struct DescribedService::State {
    std::mutex mutex;
    std::map<std::uint16_t, std::vector<Answer>> answers;  // by method id
    std::deque<std::shared_ptr<px::com::binding::Responder>> held;
    std::function<void(const MethodInfo&, const Json&)> observer;
    std::map<std::uint16_t, std::function<Json(const Json&)>> handlers;  // by method id
    std::shared_ptr<px::com::binding::ServerPort> port;

    // The held calls are answered as failed outside the lock: an answer runs the caller's
    // handler at once when the caller is in this process.
    void ReleaseHeld() {
        std::deque<std::shared_ptr<px::com::binding::Responder>> released;
        std::lock_guard<std::mutex> lock{mutex};
        released.swap(held);
    }
};

namespace {

Answer ReadAnswer(const Catalog& catalog, const MethodInfo& method, const Json& entry) {
    if (!entry.is_object()) {
        throw ValueError("an answer of " + method.name + " is an object");
    }
    Answer answer;
    if (entry.contains("when")) {
        answer.when = entry["when"];
        // A "when" naming an argument the method does not have would never fit.
        if (answer.when.is_object()) {
            for (const auto& item : answer.when.items()) {
                const std::string& name = item.key();
                if (std::none_of(method.arguments.begin(), method.arguments.end(),
                                 [&](const NamedType& a) { return a.name == name; })) {
                    throw ValueError(method.name + " has no argument '" + name + "'");
                }
            }
        }
    }
    if (entry.value("fail", false)) {
        answer.kind = Answer::Kind::kFail;
    } else if (entry.value("silent", false)) {
        answer.kind = Answer::Kind::kSilent;
    } else if (entry.contains("error")) {
        const auto name = entry["error"].get<std::string>();
        const auto error = std::find_if(method.errors.begin(), method.errors.end(),
                                        [&](const ErrorInfo& e) { return e.name == name; });
        if (error == method.errors.end()) {
            throw ValueError(method.name + " raises no error '" + name + "'");
        }
        answer.kind = Answer::Kind::kError;
        answer.code = error->id;
        answer.payload = catalog.EncodeError(*error, entry.value("members", Json::object()));
    } else {
        answer.payload = catalog.EncodeOutput(method, entry.value("output", Json()));
    }
    return answer;
}

std::vector<Answer> ReadAnswers(const Catalog& catalog, const MethodInfo& method,
                                const Json& given) {
    std::vector<Answer> answers;
    try {
        if (given.is_array()) {
            for (const auto& entry : given) {
                answers.push_back(ReadAnswer(catalog, method, entry));
            }
        } else {
            answers.push_back(ReadAnswer(catalog, method, given));
        }
    } catch (const Json::exception& error) {
        throw ValueError(method.name + ": " + error.what());
    }
    return answers;
}

}  // namespace

DescribedService::DescribedService(const Catalog& catalog, const InterfaceInfo& interface,
                                   std::string instance, const Json& entry)
    : m_catalog{catalog},
      m_interface{interface},
      m_instance{std::move(instance)},
      m_state{std::make_shared<State>()} {
    const Json fields = entry.value("fields", Json::object());
    const Json methods = entry.value("methods", Json::object());
    for (const auto& item : fields.items()) {
        const std::string& name = item.key();
        if (interface.Field(name) == nullptr) {
            throw ValueError(interface.service + " has no field '" + name + "'");
        }
    }
    for (const auto& item : methods.items()) {
        const std::string& name = item.key();
        if (interface.Method(name) == nullptr) {
            throw ValueError(interface.service + " has no method '" + name + "'");
        }
    }
    m_state->port =
        px::com::binding::ServerPort::Create(interface.service, m_instance, interface.word,
                                             px::com::Method_call_processing_mode::kEvent);
    for (const auto& field : interface.fields) {
        m_state->port->DeclareField(field.event, field.get);
        try {
            m_state->port->SetFieldValue(
                field.event,
                catalog.Encode(field.type,
                               fields.contains(field.name) ? fields[field.name] : Json()));
        } catch (const ValueError& error) {
            throw ValueError(interface.service + " field " + field.name + ": " + error.what());
        }
        if (field.set) {
            // A Set stores the value sent and answers it, as a field of a real service does.
            std::weak_ptr<State> weak = m_state;
            const auto event = field.event;
            m_state->port->SetMethodHandler(
                *field.set, [weak, event](const std::uint8_t* payload, std::size_t size,
                                          std::shared_ptr<px::com::binding::Responder> responder) {
                    const Bytes value(payload, payload + size);
                    if (auto state = weak.lock()) {
                        state->port->SetFieldValue(event, value);
                    }
                    responder->Reply(reply_code::kOk, value);
                });
        }
    }
    for (const auto& method : interface.methods) {
        if (methods.contains(method.name)) {
            m_state->answers[method.id] = ReadAnswers(catalog, method, methods[method.name]);
        }
        std::weak_ptr<State> weak = m_state;
        const MethodInfo* info = &method;
        const Catalog* codec = &catalog;
        m_state->port->SetMethodHandler(
            method.id, [weak, info, codec](const std::uint8_t* data, std::size_t size,
                                           std::shared_ptr<px::com::binding::Responder> responder) {
                auto state = weak.lock();
                if (!state) {
                    responder->Reply(reply_code::kServiceNotAvailable, {});
                    return;
                }
                Json arguments;
                try {
                    arguments = codec->DecodeArguments(*info, Bytes(data, data + size));
                } catch (const ValueError&) {
                    responder->Reply(reply_code::kHandlerFailed, {});
                    return;
                }
                std::unique_lock<std::mutex> lock{state->mutex};
                const auto observer = state->observer;
                const auto handler = state->handlers.find(info->id);
                if (handler != state->handlers.end()) {
                    const auto call = handler->second;
                    lock.unlock();
                    responder->Reply(reply_code::kOk, codec->EncodeOutput(*info, call(arguments)));
                    return;
                }
                Answer answer;
                answer.payload = codec->EncodeOutput(*info, Json());
                const auto found = state->answers.find(info->id);
                if (found != state->answers.end()) {
                    for (const auto& candidate : found->second) {
                        if (candidate.when.is_null() || Fits(candidate.when, arguments)) {
                            answer = candidate;
                            break;
                        }
                    }
                }
                std::shared_ptr<px::com::binding::Responder> released;
                if (answer.kind == Answer::Kind::kSilent) {
                    state->held.push_back(responder);
                    if (state->held.size() > kMaxHeldCalls) {
                        // Answered as failed as it goes, after the lock.
                        released = std::move(state->held.front());
                        state->held.pop_front();
                    }
                }
                lock.unlock();
                released.reset();
                if (observer) {
                    observer(*info, arguments);
                }
                switch (answer.kind) {
                    case Answer::Kind::kOutput:
                        responder->Reply(reply_code::kOk, answer.payload);
                        break;
                    case Answer::Kind::kError:
                        responder->Reply(answer.code, answer.payload);
                        break;
                    case Answer::Kind::kFail:
                        responder->Reply(reply_code::kHandlerFailed, {});
                        break;
                    case Answer::Kind::kSilent:
                        break;
                }
            });
    }
}

DescribedService::~DescribedService() {
    m_state->port->Close();
    m_state->ReleaseHeld();
}

void DescribedService::Offer() {
    m_state->port->Offer();
}

void DescribedService::Withdraw() {
    m_state->port->StopOffer();
    m_state->ReleaseHeld();
}

void DescribedService::Handle(const std::string& method,
                              std::function<Json(const Json& arguments)> handler) {
    const MethodInfo* info = m_interface.Method(method);
    if (info == nullptr) {
        throw ValueError(m_interface.service + " has no method '" + method + "'");
    }
    std::lock_guard<std::mutex> lock{m_state->mutex};
    m_state->handlers[info->id] = std::move(handler);
}

void DescribedService::OnCall(std::function<void(const MethodInfo&, const Json&)> observer) {
    std::lock_guard<std::mutex> lock{m_state->mutex};
    m_state->observer = std::move(observer);
}

void DescribedService::Set(const std::string& member, const Json& value) {
    if (const FieldInfo* field = m_interface.Field(member)) {
        m_state->port->SetFieldValue(field->event, m_catalog.Encode(field->type, value));
        return;
    }
    if (const EventInfo* event = m_interface.Event(member)) {
        m_state->port->Notify(event->id, m_catalog.Encode(event->type, value));
        return;
    }
    if (const MethodInfo* method = m_interface.Method(member)) {
        auto answers = ReadAnswers(m_catalog, *method, value);
        std::lock_guard<std::mutex> lock{m_state->mutex};
        m_state->answers[method->id] = std::move(answers);
        return;
    }
    throw ValueError(m_interface.service + " has no field, event or method '" + member + "'");
}

namespace {

constexpr const char* kControlService = "tdia::peer::ScenarioPlayer";

std::string DefaultInstance(const InterfaceInfo& interface) {
    const auto& first = interface.instances.front();
    return first == "*" ? "1" : first;
}

}  // namespace

ScenarioPlayer::ScenarioPlayer(const Catalog& catalog, const Json& scenario, Report report)
    : m_catalog{catalog}, m_report{std::move(report)} {
    if (!scenario.is_object()) {
        throw ValueError("a scenario is a JSON object with \"services\" and \"schedule\"");
    }
    try {
        for (const auto& entry : scenario.value("services", Json::array())) {
            const auto name = entry.at("service").get<std::string>();
            std::vector<std::string> candidates;
            const InterfaceInfo* interface = catalog.Find(name, &candidates);
            if (interface == nullptr) {
                throw ValueError("no service '" + name + "' is described" +
                                 (candidates.empty() ? "" : " (it could be several)"));
            }
            const auto instance = entry.value("instance", DefaultInstance(*interface));
            try {
                m_services.push_back(
                    std::make_unique<DescribedService>(catalog, *interface, instance, entry));
            } catch (const px::com::Infrastructure_exception& error) {
                throw ValueError(interface->service + " instance " + instance + ": " +
                                 error.what());
            }
        }
        for (const auto& entry : scenario.value("schedule", Json::array())) {
            Change change{std::chrono::milliseconds{entry.at("at_ms").get<std::int64_t>()},
                          entry.at("service").get<std::string>(),
                          entry.at("member").get<std::string>(), entry.value("value", Json())};
            // Checked now, so that a fault shows before anything is played.
            DescribedService& service = Played(change.service);
            const auto& interface = service.Interface();
            if (interface.Field(change.member) == nullptr &&
                interface.Event(change.member) == nullptr &&
                interface.Method(change.member) == nullptr) {
                throw ValueError(interface.service + " has no field, event or method '" +
                                 change.member + "'");
            }
            m_schedule.push_back(std::move(change));
        }
    } catch (const Json::exception& error) {
        throw ValueError(std::string{"the scenario cannot be read: "} + error.what());
    }
    std::stable_sort(m_schedule.begin(), m_schedule.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    for (auto& service : m_services) {
        const std::string name = service->Interface().service;
        service->OnCall([this, name](const MethodInfo& method, const Json& arguments) {
            m_report("call " + name + " " + method.name + " " + arguments.dump());
        });
    }
    const InterfaceInfo* control = catalog.Find(kControlService);
    if (control == nullptr) {
        throw ValueError("the player's control service is not described");
    }
    m_control = std::make_unique<DescribedService>(catalog, *control, std::to_string(::getpid()),
                                                   Json::object());
}

ScenarioPlayer::~ScenarioPlayer() {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_scheduler.joinable()) {
        m_scheduler.join();
    }
    m_control.reset();
    for (auto& service : m_services) {
        service->Withdraw();
    }
}

DescribedService& ScenarioPlayer::Played(const std::string& service) {
    const auto slash = service.find('/');
    const std::string name = service.substr(0, slash);
    const std::string instance = slash == std::string::npos ? "" : service.substr(slash + 1);
    const InterfaceInfo* interface = m_catalog.Find(name);
    DescribedService* found = nullptr;
    for (auto& played : m_services) {
        if (&played->Interface() == interface &&
            (instance.empty() || played->Instance() == instance)) {
            if (found != nullptr) {
                throw ValueError("several instances of " + interface->service +
                                 " are played: say which (" + name + "/<instance>)");
            }
            found = played.get();
        }
    }
    if (found == nullptr) {
        throw ValueError("'" + service + "' is not played");
    }
    return *found;
}

void ScenarioPlayer::Set(const std::string& service, const std::string& member, const Json& value) {
    DescribedService& played = Played(service);
    played.Set(member, value);
    m_report("set " + played.Interface().service + " instance " + played.Instance() + " " + member +
             " " + value.dump());
}

void ScenarioPlayer::Start() {
    // A service that another process of the runtime directory offers already (the Diagnostic
    // Manager's event memory, say) is left to that process: the rest is still played.
    for (auto service = m_services.begin(); service != m_services.end();) {
        const std::string name =
            (*service)->Interface().service + " instance " + (*service)->Instance();
        try {
            (*service)->Offer();
            m_report("offered " + name);
            ++service;
        } catch (const px::com::Invalid_argument_exception& error) {
            m_report("not played: " + name + ": " + error.what());
            service = m_services.erase(service);
        }
    }
    // Another shell's change: answered with what is wrong, or nothing when it was made. The
    // transport takes connections of this user's processes only.
    m_control->Handle("Change", [this](const Json& arguments) {
        try {
            const auto text = arguments.at("value").get<std::string>();
            Json value;
            try {
                value = Json::parse(text);
            } catch (const Json::exception&) {
                value = Json(text);  // a bare word or hexadecimal digits
            }
            Set(arguments.at("service").get<std::string>(),
                arguments.at("member").get<std::string>(), value);
            return Json::array({""});
        } catch (const ValueError& error) {
            return Json::array({std::string{error.what()}});
        }
    });
    const InterfaceInfo& control = m_control->Interface();
    m_control->Offer();
    m_report("control " + control.service + " instance " + m_control->Instance());
    if (!m_schedule.empty()) {
        m_scheduler = std::thread{[this] { RunSchedule(); }};
    }
}

void ScenarioPlayer::RunSchedule() {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& change : m_schedule) {
        std::unique_lock<std::mutex> lock{m_mutex};
        if (m_wake.wait_until(lock, start + change.at, [this] { return m_stopping; })) {
            return;
        }
        lock.unlock();
        try {
            Set(change.service, change.member, change.value);
        } catch (const ValueError& error) {
            m_report(std::string{"not set: "} + error.what());
        }
    }
}

}  // namespace tdia::peer
