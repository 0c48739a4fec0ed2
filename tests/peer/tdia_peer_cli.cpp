// A tester's tool for a running application, through the runtime directory of the user's
// processes (TDIA_COM_DIR, see docs/tool.md). Arguments and answers are encoded and decoded from
// the interface descriptions; `tdia-peer help` lists the commands.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "monitoring/kn_frame_settings.hpp"
#include "peer/described.hpp"
#include "peer/kn_frame.hpp"
#include "peer/scenario.hpp"
#include "px/com/binding/binding.h"
#include "px/com/exceptions.h"
#include "px/com/network/deployment.h"
#include "px/com/runtime/component_singleton.h"
#include "support/frame_receiver.hpp"

namespace {

using tdia::peer::Bytes;
using tdia::peer::Catalog;
using tdia::peer::InterfaceInfo;
using tdia::peer::Json;
using tdia::peer::MethodInfo;
using tdia::peer::ValueError;

// Exit status of each outcome.
enum Status : int {
    kOk = 0,
    kRefused = 1,     // the service answered with an application error (a refusal)
    kFailed = 2,      // the call failed: a failure reply, or no answer in time
    kNotOffered = 3,  // no application, or the service is not offered within the wait
    kUsage = 64,      // the command line is wrong: nothing was sent
};

constexpr const char* kUsageText =
    "usage: tdia-peer [--json] [--wait MS] COMMAND ...\n"
    "  list                                  every service offered now\n"
    "  directory                             the runtime directory that processes started\n"
    "                                        here use (after TDIA_COM_DIR, XDG_RUNTIME_DIR)\n"
    "  read DID                              Read of a data identifier (hex), e.g. read f190\n"
    "  routine RID start|stop|results|cancel a routine (hex), e.g. routine 0203 start\n"
    "  security INSTANCE seed [HEX]          GetSeed of a security-access instance\n"
    "  security INSTANCE key HEX             CompareKey, e.g. security 2 key c47b209d\n"
    "  validate HEX...                       service validation of a request, e.g. validate 10 02\n"
    "  call SERVICE INSTANCE METHOD [ARG...] any method: by name or id in hex; one word per\n"
    "                                        argument (text, hex bytes, number, or JSON);\n"
    "                                        INSTANCE * takes any\n"
    "  describe SERVICE                      the methods, fields and events of a service\n"
    "  describe frame AO|JO                  where and how the partition's node sends the\n"
    "                                        DTC-status frame\n"
    "  watch SERVICE INSTANCE MEMBER [--count N]\n"
    "                                        every notification of a field or event, decoded\n"
    "  watch frame AO|JO [--interface NAME] [--count N]\n"
    "                                        every DTC-status frame of the partition that\n"
    "                                        arrives on its interface (or NAME), decoded\n"
    "  play SCENARIO.json                    play the services of a scenario until Ctrl-C\n"
    "  set SERVICE[/INSTANCE] MEMBER VALUE   change a field, send an event or set a method's\n"
    "                                        answer of the running player (VALUE in JSON)\n"
    "exit status: 0 answered, 1 refused, 2 failed or no answer, 3 not offered or no\n"
    "application, 64 wrong command line\n";

struct Options {
    bool json{false};
    std::chrono::milliseconds wait{3000};
    std::optional<long> count;
    std::optional<std::string> interfaceName;
    std::vector<std::string> words;
};

// Everything the tool prints goes through here: text for a person, or one JSON document.
class Output {
  public:
    explicit Output(bool json) : m_json{json} {}

    int Error(int status, const std::string& message, Json details = Json::object()) const {
        if (m_json) {
            details["error"] = message;
            details["status"] = status;
            std::cout << details.dump() << std::endl;
        } else {
            std::cerr << "tdia-peer: " << message << std::endl;
        }
        return status;
    }
    bool Json_() const { return m_json; }

  private:
    bool m_json;
};

std::string Lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// kRequestOutOfRange -> requestOutOfRange
std::string EnumeratorWord(const std::string& name) {
    if (name.size() > 1 && name[0] == 'k' && std::isupper(static_cast<unsigned char>(name[1]))) {
        std::string word = name.substr(1);
        word[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        return word;
    }
    return name;
}

std::string ReplyMeaning(std::uint8_t code) {
    switch (code) {
        case 0x80:
            return "the service's handler failed, or the request did not fit the method";
        case 0x81:
            return "the service has no such method";
        case 0x82:
            return "the message was malformed";
        case 0x86:
            return "the service is offered but takes no calls yet";
        case 0xFF:
            return "the service went away before it answered";
        default:
            return "an application error that the method does not declare";
    }
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string word{argv[index]};
        auto number = [&](const char* what) {
            if (index + 1 >= argc) {
                throw ValueError(word + " needs " + what);
            }
            const std::string value{argv[++index]};
            char* end = nullptr;
            errno = 0;
            const long parsed = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno == ERANGE || parsed < 0) {
                throw ValueError(word + " needs " + what + ", not '" + value + "'");
            }
            return parsed;
        };
        if (word == "--json") {
            options.json = true;
        } else if (word == "--wait") {
            options.wait = std::chrono::milliseconds{number("milliseconds")};
        } else if (word == "--count") {
            options.count = number("a number");
        } else if (word == "--interface") {
            if (index + 1 >= argc || argv[index + 1][0] == '\0') {
                throw ValueError(word + " needs a network interface's name");
            }
            options.interfaceName = argv[++index];
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            throw ValueError("unknown option " + word);
        } else {
            options.words.push_back(word);
        }
    }
    return options;
}

// A data identifier or routine number as four lowercase hexadecimal digits.
std::string DiagnosticNumber(const std::string& text, const char* what) {
    std::string digits = Lower(text);
    if (digits.size() > 2 && digits.compare(0, 2, "0x") == 0) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        throw ValueError("'" + text + "' is not a " + what + " (1 to 4 hexadecimal digits)");
    }
    return std::string(4 - digits.size(), '0') + digits;
}

const InterfaceInfo& DiagnosticInterface(const Catalog& catalog, const std::string& prefix,
                                         const std::string& number, const char* what) {
    const std::string wanted = "zul::services::diag::" + prefix + number + "::";
    for (const auto& interface : catalog.Interfaces()) {
        if (interface.service.compare(0, wanted.size(), wanted) == 0) {
            return interface;
        }
    }
    throw ValueError(std::string{"no "} + what + " 0x" + number + " is described");
}

const InterfaceInfo& NamedInterface(const Catalog& catalog, const std::string& name) {
    std::vector<std::string> candidates;
    const InterfaceInfo* interface = catalog.Find(name, &candidates);
    if (interface != nullptr) {
        return *interface;
    }
    std::string text = "unknown service '" + name + "'";
    if (!candidates.empty()) {
        text += ": it could be any of";
        for (const auto& candidate : candidates) {
            text += " " + candidate;
        }
    } else {
        text += " (tdia-peer describe lists none such; the full name is namespace::Name)";
    }
    throw ValueError(text);
}

const MethodInfo& NamedMethod(const InterfaceInfo& interface, const std::string& name) {
    const MethodInfo* method = interface.Method(name);
    if (method == nullptr) {
        throw ValueError("no method '" + name + "' in " + interface.service +
                         " (methods: " + interface.MethodList() + ")");
    }
    return *method;
}

// One call, fully resolved before anything is sent.
struct Request {
    const InterfaceInfo* interface { nullptr };
    const MethodInfo* method{nullptr};
    std::string instance{"*"};
    Json arguments = Json::object();
    bool data{false};  // print the answer as diagnostic data bytes
};

Request ParseCall(const Catalog& catalog, const std::vector<std::string>& words) {
    const std::string& command = words[0];
    Request request;
    auto need = [&](std::size_t count, std::size_t most) {
        if (words.size() < count || words.size() > most) {
            throw ValueError("wrong number of words for " + command + "; see tdia-peer help");
        }
    };
    if (command == "read") {
        need(2, 2);
        request.interface = &DiagnosticInterface(
            catalog, "d_", DiagnosticNumber(words[1], "data identifier"), "data identifier");
        request.method = &NamedMethod(*request.interface, "Read");
        request.data = true;
    } else if (command == "routine") {
        need(3, 3);
        request.interface = &DiagnosticInterface(
            catalog, "r_", DiagnosticNumber(words[1], "routine identifier"), "routine");
        static const std::map<std::string, std::string> kActions{{"start", "Start"},
                                                                 {"stop", "Stop"},
                                                                 {"results", "RequestResults"},
                                                                 {"cancel", "Cancel"}};
        const auto action = kActions.find(Lower(words[2]));
        if (action == kActions.end()) {
            throw ValueError("a routine is start, stop, results or cancel, not '" + words[2] + "'");
        }
        request.method = &NamedMethod(*request.interface, action->second);
        request.data = true;
    } else if (command == "security") {
        need(3, 4);
        request.interface = &NamedInterface(catalog, "px::dm::securityaccess::SecurityAccess");
        request.instance = words[1];
        const std::string action = Lower(words[2]);
        if (action == "seed") {
            request.method = &NamedMethod(*request.interface, "GetSeed");
            request.arguments["seedData"] =
                tdia::peer::Hex(tdia::peer::ParseHex(words.size() == 4 ? words[3] : std::string{}));
            request.data = true;
        } else if (action == "key" && words.size() == 4) {
            request.method = &NamedMethod(*request.interface, "CompareKey");
            request.arguments["key"] = tdia::peer::Hex(tdia::peer::ParseHex(words[3]));
        } else {
            throw ValueError("security INSTANCE seed [HEX] or security INSTANCE key HEX");
        }
    } else if (command == "validate") {
        need(2, words.size());
        request.interface =
            &NamedInterface(catalog, "px::dm::servicevalidation::ServiceValidation");
        request.method = &NamedMethod(*request.interface, "Validate");
        std::string bytes;
        for (std::size_t index = 1; index < words.size(); ++index) {
            bytes += (index > 1 ? " " : "") + words[index];
        }
        request.arguments["requestData"] = tdia::peer::Hex(tdia::peer::ParseHex(bytes));
    } else {  // call
        need(4, words.size());
        request.interface = &NamedInterface(catalog, words[1]);
        request.instance = words[2];
        request.method = &NamedMethod(*request.interface, words[3]);
        const auto& arguments = request.method->arguments;
        if (words.size() - 4 > arguments.size()) {
            throw ValueError(request.method->name + " takes " + std::to_string(arguments.size()) +
                             " argument(s), not " + std::to_string(words.size() - 4));
        }
        for (std::size_t index = 4; index < words.size(); ++index) {
            const auto& argument = arguments[index - 4];
            try {
                request.arguments[argument.name] = catalog.FromText(argument.type, words[index]);
            } catch (const ValueError& error) {
                throw ValueError("argument " + argument.name + ": " + error.what());
            }
        }
    }
    // Encoded once here, so that a value that does not fit stops the command before it sends.
    catalog.EncodeArguments(*request.method, request.arguments);
    return request;
}

// The other processes that listen in the runtime directory.
std::size_t OtherProcesses(const std::string& directory) {
    std::size_t count = 0;
    std::error_code error;
    const std::string own = std::to_string(::getpid()) + ".sock";
    for (const auto& entry : std::filesystem::directory_iterator{directory, error}) {
        const auto name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0 && name != own) {
            ++count;
        }
    }
    return count;
}

int NoRuntimeDirectory(const Output& out, const std::string& what) {
    const char* setting = std::getenv("TDIA_COM_DIR");
    return out.Error(kNotOffered, what + ": TDIA_COM_DIR is '" +
                                      (setting != nullptr ? setting : "") +
                                      "' (off, or a directory this user cannot use)");
}

// Whether the deployment file (TDIA_COM_DEPLOYMENT) puts an instance of the service on the
// network (any instance for "*"): it is looked for there, whoever listens in the runtime
// directory.
bool OnTheNetwork(const std::string& service, const std::string& instance) {
    const char* path = std::getenv(px::com::network::kDeploymentSetting);
    if (path == nullptr || *path == '\0') {
        return false;
    }
    try {
        const auto deployment = px::com::network::LoadDeployment(path);
        return std::any_of(deployment.services.begin(), deployment.services.end(),
                           [&](const px::com::network::ServiceDeployment& entry) {
                               return entry.someip && entry.interface == service &&
                                      (instance == "*" || entry.instance == instance);
                           });
    } catch (const px::com::network::DeploymentError&) {
        return false;  // the runtime has refused it already
    }
}

// The runtime directory when another process may offer there, or the deployment puts the
// service on the network; else the error to report.
std::optional<int> CheckRuntime(const Output& out, std::string& directory,
                                const std::string& service = "",
                                const std::string& instance = "*") {
    directory = px::com::binding::RuntimeDirectory();
    if (!service.empty() && OnTheNetwork(service, instance)) {
        return std::nullopt;
    }
    if (directory.empty()) {
        return NoRuntimeDirectory(out, "no runtime directory to search");
    }
    if (OtherProcesses(directory) == 0) {
        return out.Error(kNotOffered,
                         "no application runs: no other process listens in the runtime "
                         "directory " +
                             directory +
                             " (start it with scripts/run.sh, or set "
                             "TDIA_COM_DIR to the directory it uses)",
                         Json{{"directory", directory}});
    }
    return std::nullopt;
}

// Waits for an offer of the service, at most the bound; goes as soon as there is one.
std::optional<px::com::binding::Offer> WaitForOffer(const std::string& service,
                                                    const std::string& instance,
                                                    std::chrono::milliseconds bound) {
    struct Found {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<px::com::binding::Offer> offers;
    };
    auto found = std::make_shared<Found>();
    auto search = px::com::binding::StartFind(service, instance,
                                              [found](std::vector<px::com::binding::Offer> offers) {
                                                  std::lock_guard<std::mutex> lock{found->mutex};
                                                  found->offers = std::move(offers);
                                                  found->changed.notify_all();
                                              });
    std::optional<px::com::binding::Offer> offer;
    {
        std::unique_lock<std::mutex> lock{found->mutex};
        if (found->changed.wait_for(lock, bound, [&] { return !found->offers.empty(); })) {
            offer = found->offers.front();
        }
    }
    search->Stop();
    return offer;
}

int NotOffered(const Output& out, const std::string& service, const std::string& instance,
               const std::string& directory, std::chrono::milliseconds wait) {
    return out.Error(kNotOffered,
                     service + " instance " + instance + " is not offered in " + directory +
                         (OnTheNetwork(service, instance) ? " nor on the network" : "") +
                         " (waited " + std::to_string(wait.count()) + " ms)",
                     Json{{"service", service}, {"instance", instance}, {"directory", directory}});
}

struct Reply {
    bool answered{false};
    std::uint8_t code{0xFF};
    Bytes payload;
};

Reply CallAndWait(const px::com::binding::Offer& offer, std::uint32_t word, std::uint16_t method,
                  const Bytes& payload, std::chrono::milliseconds bound) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        Reply reply;
    };
    auto pending = std::make_shared<Pending>();
    auto port = px::com::binding::ClientPort::Create(offer.endpoint, word);
    try {
        port->Call(method, payload,
                   [pending](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
                       std::lock_guard<std::mutex> lock{pending->mutex};
                       pending->reply = Reply{true, code, Bytes(data, data + size)};
                       pending->done.notify_all();
                   });
    } catch (const px::com::Service_not_available_exception&) {
        return Reply{true, 0xFF, {}};
    }
    std::unique_lock<std::mutex> lock{pending->mutex};
    pending->done.wait_for(lock, bound, [&] { return pending->reply.answered; });
    return pending->reply;
}

// What every call of the tool reports when the answer is not the method's output: no answer
// within the bound, an error the method declares (a refusal), a failure reply, or an output that
// does not decode. An answer with its output is decoded into output: nothing printed, no status.
std::optional<int> ReportUnlessAnswered(const Catalog& catalog, const Options& options,
                                        const MethodInfo& method, const Reply& reply, Json result,
                                        std::chrono::milliseconds bound, Json& output) {
    const Output out{options.json};
    if (!reply.answered) {
        return out.Error(kFailed,
                         "no answer from " + result["service"].get<std::string>() + " " +
                             method.name + " within " + std::to_string(bound.count()) + " ms",
                         result);
    }
    if (reply.code == 0) {
        try {
            output = catalog.DecodeOutput(method, reply.payload);
        } catch (const ValueError& error) {
            return out.Error(kFailed,
                             std::string{"the answer does not decode: "} + error.what() +
                                 " (bytes: " + tdia::peer::Hex(reply.payload) + ")",
                             result);
        }
        return std::nullopt;
    }
    for (const auto& error : method.errors) {
        if (error.id != reply.code) {
            continue;
        }
        Json members;
        try {
            members = catalog.DecodeError(error, reply.payload);
        } catch (const ValueError&) {
            break;  // a payload that does not hold the error: a failure like any other
        }
        result["result"] = "refused";
        result["error"] = error.name;
        result["members"] = members;
        std::string text = "refused: ";
        if (error.members.size() == 1) {
            // The one member shown as its number and, for an enumeration, its name.
            Bytes bytes;
            catalog.Data(error.members[0].type, members[error.members[0].name], bytes);
            unsigned number = 0;
            for (const auto byte : bytes) {
                number = (number << 8) | byte;
            }
            const Json& value = members[error.members[0].name];
            text += Hex2(number);
            result["code"] = number;
            if (value.is_string()) {
                text += " " + EnumeratorWord(value.get<std::string>());
                result["name"] = EnumeratorWord(value.get<std::string>());
            }
        } else {
            text += error.name + " " + members.dump();
        }
        std::cout << (options.json ? result.dump() : text) << std::endl;
        return kRefused;
    }
    result["result"] = "failed";
    result["replyCode"] = reply.code;
    result["meaning"] = ReplyMeaning(reply.code);
    std::cout << (options.json
                      ? result.dump()
                      : "failed: reply code " + Hex2(reply.code) + ", " + ReplyMeaning(reply.code))
              << std::endl;
    return kFailed;
}

int Call(const Catalog& catalog, const Options& options, const Request& request) {
    const Output out{options.json};
    std::string directory;
    if (auto error = CheckRuntime(out, directory, request.interface->service, request.instance)) {
        return *error;
    }
    const InterfaceInfo& interface = *request.interface;
    const MethodInfo& method = *request.method;
    const auto offer = WaitForOffer(interface.service, request.instance, options.wait);
    if (!offer) {
        return NotOffered(out, interface.service, request.instance, directory, options.wait);
    }
    const Bytes payload = catalog.EncodeArguments(method, request.arguments);
    // The application bounds its own waits on peers to about 2 s per call; a longer silence is
    // a fault worth reporting rather than waiting for.
    const auto bound = std::max(options.wait, std::chrono::milliseconds{10000});
    const Reply reply = CallAndWait(*offer, interface.word, method.id, payload, bound);
    Json result{
        {"service", interface.service}, {"instance", offer->instance}, {"method", method.name}};
    Json output;
    if (auto failed =
            ReportUnlessAnswered(catalog, options, method, reply, result, bound, output)) {
        return *failed;
    }
    Bytes data;
    for (std::size_t index = 0; index < method.output.size(); ++index) {
        catalog.Data(method.output[index], output[index], data);
    }
    result["result"] = "ok";
    result["output"] = output;
    result["data"] = tdia::peer::Hex(data);
    if (options.json) {
        std::cout << result.dump() << std::endl;
    } else if (method.output.empty()) {
        std::cout << "ok" << std::endl;
    } else if (request.data) {
        std::cout << (data.empty() ? "ok (no data)" : "ok: " + tdia::peer::Hex(data)) << std::endl;
    } else {
        // A text is shown as it is unless it holds control characters, which a service
        // could send to play tricks on the terminal: those are shown escaped, as JSON.
        const Json& shown = output.size() == 1 ? output[0] : output;
        const bool plain = shown.is_string() &&
                           std::none_of(shown.get_ref<const std::string&>().begin(),
                                        shown.get_ref<const std::string&>().end(), [](char c) {
                                            return std::iscntrl(static_cast<unsigned char>(c)) != 0;
                                        });
        std::cout << "ok: " << (plain ? shown.get<std::string>() : shown.dump()) << std::endl;
    }
    return kOk;
}

int List(const Options& options) {
    const Output out{options.json};
    std::string directory;
    if (auto error = CheckRuntime(out, directory)) {
        return *error;
    }
    // Each process announces its offers when this one connects; the list is complete once
    // it has stopped growing for a moment, which is watched, not slept.
    const auto end = std::chrono::steady_clock::now() + options.wait;
    const auto still = std::chrono::milliseconds{150};
    auto offers = px::com::binding::ListOffers();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        auto now = px::com::binding::ListOffers();
        if (now.size() != offers.size()) {
            offers = std::move(now);
            since = std::chrono::steady_clock::now();
        } else if (!offers.empty() && std::chrono::steady_clock::now() - since >= still) {
            break;
        }
    }
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& offer : offers) {
        rows.emplace_back(offer.first, offer.second.instance);
    }
    std::sort(rows.begin(), rows.end());
    if (rows.empty()) {
        return out.Error(kNotOffered, "nothing is offered in " + directory,
                         Json{{"directory", directory}});
    }
    if (options.json) {
        Json list = Json::array();
        for (const auto& [service, instance] : rows) {
            list.push_back(Json{{"service", service}, {"instance", instance}});
        }
        std::cout << list.dump() << std::endl;
    } else {
        for (const auto& [service, instance] : rows) {
            std::cout << service << " instance " << instance << "\n";
        }
        std::cout.flush();
    }
    return kOk;
}

// The platform's own answer, so that scripts do not repeat its rule for the default.
int Directory(const Options& options) {
    const Output out{options.json};
    const std::string directory = px::com::binding::RuntimeDirectory();
    if (directory.empty()) {
        return NoRuntimeDirectory(out, "no runtime directory");
    }
    std::cout << (options.json ? Json{{"directory", directory}}.dump() : directory) << std::endl;
    return kOk;
}

int Describe(const Catalog& catalog, const Options& options, const std::string& name) {
    const InterfaceInfo& interface = NamedInterface(catalog, name);
    Json description{{"service", interface.service}, {"instances", interface.instances}};
    Json methods = Json::array();
    for (const auto& method : interface.methods) {
        Json arguments = Json::array();
        for (const auto& argument : method.arguments) {
            arguments.push_back(Json{{"name", argument.name}, {"type", argument.type}});
        }
        methods.push_back(Json{{"name", method.name},
                               {"id", method.id},
                               {"arguments", arguments},
                               {"output", method.output}});
    }
    Json members = Json::array();
    for (const auto& field : interface.fields) {
        members.push_back(Json{{"field", field.name}, {"type", field.type}});
    }
    for (const auto& event : interface.events) {
        members.push_back(Json{{"event", event.name}, {"type", event.type}});
    }
    description["methods"] = methods;
    description["members"] = members;
    // What the named types used above are made of, so that a value can be written from this.
    Json types = Json::object();
    for (const auto* part : {&methods, &members}) {
        const Json used = catalog.NamedTypesOf(*part);
        for (const auto& [typeName, definition] : used.items()) {
            types[typeName] = definition;
        }
    }
    description["types"] = types;
    if (options.json) {
        std::cout << description.dump() << std::endl;
        return kOk;
    }
    std::cout << interface.service << " (instances:";
    for (const auto& instance : interface.instances) {
        std::cout << " " << instance;
    }
    std::cout << ")\n";
    for (const auto& method : methods) {
        std::cout << "  method " << method["name"].get<std::string>() << " (" << Hex2(method["id"])
                  << ") arguments " << method["arguments"].dump() << " output "
                  << method["output"].dump() << "\n";
    }
    for (const auto& member : members) {
        const bool field = member.contains("field");
        std::cout << "  " << (field ? "field " : "event ")
                  << member[field ? "field" : "event"].get<std::string>() << " "
                  << member["type"].dump() << "\n";
    }
    for (const auto& [typeName, definition] : types.items()) {
        std::cout << "  type " << typeName << " " << definition.dump() << "\n";
    }
    std::cout.flush();
    return kOk;
}

// Blocks the stop signals in every thread, so that the main thread takes them with sigwait.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void WaitForStop(const sigset_t& signals) {
    int signal = 0;
    sigwait(&signals, &signal);
}

int Watch(const Catalog& catalog, const Options& options, const sigset_t& signals) {
    const Output out{options.json};
    const auto& words = options.words;
    const InterfaceInfo& interface = NamedInterface(catalog, words[1]);
    const std::string& instance = words[2];
    Json type;
    std::uint16_t eventId = 0;
    if (const auto* field = interface.Field(words[3])) {
        type = field->type;
        eventId = field->event;
    } else if (const auto* event = interface.Event(words[3])) {
        type = event->type;
        eventId = event->id;
    } else {
        return out.Error(kUsage, "no field or event '" + words[3] + "' in " + interface.service);
    }
    std::string directory;
    if (auto error = CheckRuntime(out, directory, interface.service, instance)) {
        return *error;
    }
    const auto offer = WaitForOffer(interface.service, instance, options.wait);
    if (!offer) {
        return NotOffered(out, interface.service, instance, directory, options.wait);
    }
    auto port = px::com::binding::ClientPort::Create(offer->endpoint, interface.word);
    const std::string member = words[3];
    const bool json = options.json;
    auto seen = std::make_shared<long>(0);
    const long count = options.count.value_or(-1);
    auto subscription = port->Subscribe(
        eventId,
        [&catalog, type, member, json, seen, count](const std::uint8_t* data, std::size_t size) {
            // Samples keep coming until the main thread has closed the subscription: those
            // after the count are not printed.
            if (count >= 0 && *seen >= count) {
                return;
            }
            Json line{{"member", member}};
            try {
                line["value"] = catalog.DecodeAll(type, Bytes(data, data + size));
            } catch (const ValueError& error) {
                line["undecodable"] = tdia::peer::Hex(Bytes(data, data + size));
                line["reason"] = error.what();
            }
            if (json) {
                std::cout << line.dump() << std::endl;
            } else if (line.contains("value")) {
                std::cout << member << " " << line["value"].dump() << std::endl;
            } else {
                std::cout << member << " does not decode (" << line["reason"].get<std::string>()
                          << "): " << line["undecodable"].get<std::string>() << std::endl;
            }
            if (count >= 0 && ++*seen >= count) {
                ::kill(::getpid(), SIGTERM);
            }
        },
        // On standard error, so that standard output carries the notifications alone; a
        // script that causes a notification waits for "subscribed" first.
        [member, service = interface.service, instance = offer->instance](bool subscribed) {
            std::cerr << "tdia-peer: " << (subscribed ? "subscribed to " : "lost ") << member
                      << " of " << service << " instance " << instance << std::endl;
        });
    if (count != 0) {
        WaitForStop(signals);
    }
    subscription->Close();
    return kOk;
}

std::string HexWord(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// One frame as it arrived: its fields by name, its bytes, where it came from and, after the
// first, the time since the previous one by the kernel's receive stamps.
void PrintFrame(const tdia::test::ReceivedFrame& frame, std::optional<double> gapMs, bool json) {
    const auto fields = tdia::peer::DecodeKnFrame(frame.bytes);
    if (json) {
        Json line{{"partition", fields.partition ? Json(*fields.partition) : Json(nullptr)}};
        if (fields.knId) {
            line["knId"] = HexWord(*fields.knId);
        }
        if (fields.dtcStored) {
            line["dtcStored"] = *fields.dtcStored;
        }
        line["bytes"] = tdia::peer::Hex(frame.bytes);
        line["source"] = frame.sourceAddress;
        line["sourcePort"] = frame.sourcePort;
        line["hopLimit"] = frame.hopLimit >= 0 ? Json(frame.hopLimit) : Json(nullptr);
        if (gapMs) {
            line["gapMs"] = std::round(*gapMs * 10) / 10;
        }
        line["unexpected"] = fields.unexpected;
        std::cout << line.dump() << std::endl;
        return;
    }
    std::string text = (fields.partition ? *fields.partition : std::string{"unknown"}) + " frame";
    if (fields.knId) {
        text += ", knId " + HexWord(*fields.knId);
    }
    if (fields.dtcStored) {
        text += std::string{", dtcStored "} + (*fields.dtcStored ? "true" : "false");
    }
    text += ": " + tdia::peer::Hex(frame.bytes) + " from [" + frame.sourceAddress +
            "]:" + std::to_string(frame.sourcePort) + ", hop limit " +
            (frame.hopLimit >= 0 ? std::to_string(frame.hopLimit) : std::string{"?"});
    if (gapMs) {
        char gap[32];
        std::snprintf(gap, sizeof gap, ", %.1f ms after the previous", *gapMs);
        text += gap;
    }
    for (std::size_t index = 0; index < fields.unexpected.size(); ++index) {
        text += (index == 0 ? "; unexpected: " : ", ") + fields.unexpected[index];
    }
    std::cout << text << std::endl;
}

// The settings of the frame that the named partition sends.
const tavri::net::KnFrameSettings& FrameSettings(const std::string& name) {
    for (const auto& partition : tavri::net::kKnFramePartitions) {
        if (name == partition.name) {
            return *partition.settings;
        }
    }
    throw ValueError("no partition '" + name + "' sends the frame: AO or JO");
}

// The partition's row of the frame's settings, so that scripts that set up a node's link take
// it from here instead of reading the table themselves.
int DescribeFrame(const Options& options) {
    const std::string& name = options.words[2];
    const auto& settings = FrameSettings(name);
    if (options.json) {
        std::cout << Json{{"partition", name},
                          {"knId", HexWord(settings.knId)},
                          {"group", settings.destinationAddress},
                          {"port", settings.port},
                          {"interface", settings.interfaceName},
                          {"source", settings.sourceAddress},
                          {"hopLimit", settings.hopLimit}}
                         .dump()
                  << std::endl;
    } else {
        std::cout << name << " frame, knId " << HexWord(settings.knId) << ": to ["
                  << settings.destinationAddress << "]:" << settings.port << " from "
                  << settings.sourceAddress << " on " << settings.interfaceName << ", hop limit "
                  << settings.hopLimit << std::endl;
    }
    return kOk;
}

// The frames a node on the partition's link gets: a receiver that joins the partition's group
// on its interface (or another one). It needs no application of this user's runtime directory:
// the frames come over the network.
int WatchFrames(const Options& options, const sigset_t& signals) {
    const Output out{options.json};
    const std::string& name = options.words[2];
    const tavri::net::KnFrameSettings* settings = &FrameSettings(name);
    const std::string interfaceName = options.interfaceName.value_or(settings->interfaceName);
    const std::string where = "[" + std::string{settings->destinationAddress} +
                              "]:" + std::to_string(settings->port) + " on " + interfaceName;
    std::unique_ptr<tdia::test::FrameReceiver> receiver;
    try {
        receiver = std::make_unique<tdia::test::FrameReceiver>(settings->destinationAddress,
                                                               settings->port, interfaceName);
    } catch (const std::exception& error) {
        return out.Error(kFailed, "cannot listen for the frames at " + where + ": " + error.what(),
                         Json{{"interface", interfaceName}});
    }
    // On standard error, so that standard output carries the frames alone; a script that
    // causes a frame waits for this line first.
    std::cerr << "tdia-peer: listening for the frames of " << name << " at " << where << std::endl;
    const long count = options.count.value_or(-1);
    std::atomic<bool> stopped{false};
    std::string failure;  // written by the receiving thread before it ends
    std::thread receiving{[&] {
        std::optional<std::chrono::system_clock::time_point> previous;
        try {
            for (long seen = 0; !stopped.load() && (count < 0 || seen < count);) {
                const auto frame = receiver->Receive(std::chrono::milliseconds{100});
                if (!frame) {
                    continue;
                }
                std::optional<double> gap;
                if (previous) {
                    gap = std::chrono::duration<double, std::milli>(frame->arrival - *previous)
                              .count();
                }
                previous = frame->arrival;
                PrintFrame(*frame, gap, options.json);
                ++seen;
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Done by itself (the count, or a failure): the main thread's wait ends too.
        if (!stopped.load()) {
            ::kill(::getpid(), SIGTERM);
        }
    }};
    WaitForStop(signals);
    stopped.store(true);
    receiving.join();
    if (!failure.empty()) {
        return out.Error(kFailed, "receiving the frames at " + where + ": " + failure);
    }
    return kOk;
}

int Play(const Catalog& catalog, const Options& options, const sigset_t& signals) {
    const Output out{options.json};
    std::ifstream file{options.words[1]};
    if (!file) {
        return out.Error(kUsage, "cannot read the scenario " + options.words[1]);
    }
    Json scenario;
    try {
        scenario = Json::parse(file);
    } catch (const Json::exception& error) {
        return out.Error(kUsage, options.words[1] + " is not JSON: " + error.what());
    }
    if (px::com::binding::RuntimeDirectory().empty()) {
        return out.Error(kNotOffered,
                         "no runtime directory to offer in: TDIA_COM_DIR is off or "
                         "cannot be used");
    }
    std::mutex printing;
    tdia::peer::ScenarioPlayer player{catalog, scenario, [&](const std::string& line) {
                                          std::lock_guard<std::mutex> lock{printing};
                                          std::cout << line << std::endl;
                                      }};
    player.Start();
    {
        std::lock_guard<std::mutex> lock{printing};
        std::cout << "playing in " << px::com::binding::RuntimeDirectory() << std::endl;
    }
    WaitForStop(signals);
    return kOk;
}

int Set(const Catalog& catalog, const Options& options) {
    const Output out{options.json};
    const auto& words = options.words;
    std::string directory;
    if (auto error = CheckRuntime(out, directory)) {
        return *error;
    }
    const InterfaceInfo& control = NamedInterface(catalog, "tdia::peer::ScenarioPlayer");
    const auto offer = WaitForOffer(control.service, "*", options.wait);
    if (!offer) {
        return out.Error(kNotOffered, "no scenario player runs in " + directory +
                                          " (start one with tdia-peer play SCENARIO.json)");
    }
    const MethodInfo& set = NamedMethod(control, "Change");
    const Bytes payload = catalog.EncodeArguments(set, Json::array({words[1], words[2], words[3]}));
    const std::chrono::milliseconds bound{10000};
    const Reply reply = CallAndWait(*offer, control.word, set.id, payload, bound);
    Json result{{"service", control.service}, {"instance", offer->instance}, {"method", set.name}};
    Json output;
    if (auto failed = ReportUnlessAnswered(catalog, options, set, reply, result, bound, output)) {
        return *failed;
    }
    const auto text = output[0].get<std::string>();
    if (!text.empty()) {
        return out.Error(kRefused, "not set: " + text);
    }
    std::cout << (options.json ? Json{{"result", "ok"}}.dump() : std::string{"ok"}) << std::endl;
    return kOk;
}

int Run(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const ValueError& error) {
        std::cerr << "tdia-peer: " << error.what() << "\n" << kUsageText;
        return kUsage;
    }
    const Output out{options.json};
    const auto& words = options.words;
    if (words.empty() || words[0] == "help") {
        (words.empty() ? std::cerr : std::cout) << kUsageText;
        return words.empty() ? kUsage : kOk;
    }
    const Catalog& catalog = Catalog::Generated();
    const std::string& command = words[0];
    try {
        if (command == "describe") {
            if (words.size() == 3 && words[1] == "frame") {
                return DescribeFrame(options);
            }
            if (words.size() != 2) {
                throw ValueError("describe takes one service, or frame and a partition");
            }
            return Describe(catalog, options, words[1]);
        }
        std::optional<Request> request;
        if (command == "read" || command == "routine" || command == "security" ||
            command == "validate" || command == "call") {
            request = ParseCall(catalog, words);
        } else if (((command == "list" || command == "directory") && words.size() != 1) ||
                   (command == "watch" && words.size() != 4 &&
                    !(words.size() == 3 && words[1] == "frame")) ||
                   (command == "play" && words.size() != 2) ||
                   (command == "set" && words.size() != 4)) {
            throw ValueError("wrong number of words for " + command + "; see tdia-peer help");
        } else if (command != "list" && command != "directory" && command != "watch" &&
                   command != "play" && command != "set") {
            throw ValueError("unknown command '" + command + "'; see tdia-peer help");
        }
        const bool frames = command == "watch" && words[1] == "frame";
        if (options.interfaceName && !frames) {
            throw ValueError("--interface is for watch frame only");
        }
        // Watching and playing end with Ctrl-C or SIGTERM: blocked before any thread starts.
        sigset_t signals{};
        if (command == "watch" || command == "play") {
            signals = StopSignals();
        }
        if (frames) {
            return WatchFrames(options, signals);
        }
        // A change reaches the player through the runtime directory alone: the deployment of
        // the player's shell is not taken, whose SOME/IP routing the player hosts already.
        if (command == "set") {
            ::unsetenv(px::com::network::kDeploymentSetting);
        }
        px::com::runtime::Component_singleton runtime{false, ""};
        if (request) {
            return Call(catalog, options, *request);
        }
        if (command == "list") {
            return List(options);
        }
        if (command == "directory") {
            return Directory(options);
        }
        if (command == "watch") {
            return Watch(catalog, options, signals);
        }
        if (command == "play") {
            return Play(catalog, options, signals);
        }
        return Set(catalog, options);
    } catch (const ValueError& error) {
        return out.Error(kUsage, error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tdia-peer: " << error.what() << std::endl;
        return kFailed;
    }
}
