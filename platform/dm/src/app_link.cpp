#include "app_link.hpp"

#include <set>

#include "ara/log/logging.h"
#include "px/com/binding/binding.h"
#include "px/com/exceptions.h"
#include "px/dm/dem/DiagnosticEventMemory.h"
#include "px/dm/dem/DiagnosticMonitor.h"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"

namespace tdia::dm {

namespace binding = px::com::binding;

void Poster::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_post) {
        m_post(std::move(task));
    }
}

void Poster::Close() {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_post = nullptr;
}

Bytes HandlerRequest(const Bytes* bytesArgument) {
    Bytes out;
    if (bytesArgument != nullptr) {
        const auto size = static_cast<std::uint32_t>(bytesArgument->size());
        // Reserved first: GCC 12 sees an out-of-bounds copy in an insert that grows a vector
        // of four bytes, which cannot happen, and fails the build with warnings as errors.
        out.reserve(4 + bytesArgument->size() + 4);
        for (const unsigned shift : {24U, 16U, 8U, 0U}) {
            out.push_back(static_cast<std::uint8_t>(size >> shift));
        }
        out.insert(out.end(), bytesArgument->begin(), bytesArgument->end());
    }
    // The meta information: an empty map.
    out.insert(out.end(), 4, 0);
    return out;
}

namespace {

class EventMemory : public px::dm::dem::skeleton::DiagnosticEventMemorySkeleton {
  public:
    EventMemory(std::shared_ptr<Poster> poster, std::function<void(std::uint32_t)> onClear)
        : DiagnosticEventMemorySkeleton{qm::com::runtime::Instance_id{"1"},
                                        px::com::Method_call_processing_mode::kEvent},
          m_poster{std::move(poster)},
          m_onClear{std::move(onClear)} {
        NumberOfStoredEventEntries.Update(0);
    }
    ~EventMemory() override { StopOfferService(); }

    qm::com::Future<void> Clear(std::uint32_t group) override {
        m_poster->Post([onClear = m_onClear, group] { onClear(group); });
        return qm::com::MakeReadyFuture();
    }

  private:
    std::shared_ptr<Poster> m_poster;
    std::function<void(std::uint32_t)> m_onClear;
};

class ConversationService
    : public px::dm::diagnosticconversation::skeleton::DiagnosticConversationSkeleton,
      public AppLink::Conversation {
  public:
    ConversationService(const std::string& instance, std::uint16_t tester, std::uint16_t entity,
                        std::shared_ptr<Poster> poster, std::function<void()> onCancel)
        : DiagnosticConversationSkeleton{qm::com::runtime::Instance_id{instance},
                                         px::com::Method_call_processing_mode::kEvent},
          m_poster{std::move(poster)},
          m_onCancel{std::move(onCancel)} {
        px::dm::types::DiagnosticConversationIdentifierType identifier;
        identifier.element1 = static_cast<std::uint8_t>(tester >> 8U);
        identifier.element2 = static_cast<std::uint8_t>(tester);
        identifier.element3 = static_cast<std::uint8_t>(entity >> 8U);
        identifier.element4 = static_cast<std::uint8_t>(entity);
        identifier.element5 = 0;
        Identifier.Update(identifier);
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", tester);
        m_status.activityStatus = px::dm::types::ActivityStatusType::kActive;
        m_status.text1 = text;
        m_status.text2 = "DoIP";
        Status.Update(m_status);
        OfferService();
    }

    ~ConversationService() override {
        // Seen as ended by a subscriber still there, then gone.
        m_status.activityStatus = static_cast<px::dm::types::ActivityStatusType>(1);
        Status.Update(m_status);
        StopOfferService();
    }

    qm::com::Future<void> Cancel() override {
        m_poster->Post(m_onCancel);
        return qm::com::MakeReadyFuture();
    }

  private:
    std::shared_ptr<Poster> m_poster;
    std::function<void()> m_onCancel;
    px::dm::types::DiagnosticConversationStatusType m_status;
};

}  // namespace

struct AppLink::State {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<binding::ClientPort>> ports;
    std::shared_ptr<binding::FindRegistration> monitorSearch;
    std::map<std::string, std::pair<std::shared_ptr<binding::ClientPort>,
                                    std::shared_ptr<binding::ClientPort::Subscription>>>
        monitors;
    std::unique_ptr<EventMemory> eventMemory;
    bool stopped{false};
};

AppLink::AppLink(std::shared_ptr<Poster> poster)
    : m_poster{std::move(poster)}, m_state{std::make_unique<State>()} {}

AppLink::~AppLink() {
    Stop();
}

void AppLink::Call(const std::string& service, const std::string& instance, std::uint16_t method,
                   const Bytes& payload, Reply onReply) {
    auto shared = std::make_shared<Reply>(std::move(onReply));
    auto poster = m_poster;
    const auto deliver = [poster, shared](std::uint8_t code, Bytes bytes) {
        poster->Post([shared, code, bytes = std::move(bytes)]() mutable {
            (*shared)(code, std::move(bytes));
        });
    };
    const auto key = std::make_pair(service, instance);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<binding::ClientPort> port;
        {
            std::lock_guard<std::mutex> lock{m_state->mutex};
            if (m_state->stopped) {
                return;
            }
            const auto found = m_state->ports.find(key);
            if (found != m_state->ports.end()) {
                port = found->second;
            }
        }
        if (!port) {
            const auto offers = binding::Find(service, instance);
            if (offers.empty()) {
                break;
            }
            port = binding::ClientPort::Create(offers.front().endpoint, 0);
            std::lock_guard<std::mutex> lock{m_state->mutex};
            m_state->ports[key] = port;
        }
        try {
            port->Call(method, payload,
                       [deliver](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
                           deliver(code, Bytes(data, data + size));
                       });
            return;
        } catch (const px::com::Service_not_available_exception&) {
            // The instance went, perhaps for a new one of the same name: look again once.
            std::lock_guard<std::mutex> lock{m_state->mutex};
            m_state->ports.erase(key);
        }
    }
    deliver(kReplyNotOffered, {});
}

void AppLink::WatchMonitors(std::function<void(const std::string&, std::uint8_t)> onAction,
                            std::function<void(const std::string&)> onSubscribed) {
    auto poster = m_poster;
    auto* state = m_state.get();
    const auto handler = [state, poster, onAction,
                          onSubscribed](std::vector<binding::Offer> offers) {
        std::set<std::string> present;
        for (const auto& offer : offers) {
            present.insert(offer.instance);
        }
        std::vector<std::shared_ptr<binding::ClientPort::Subscription>> ended;
        std::vector<binding::Offer> added;
        {
            std::lock_guard<std::mutex> lock{state->mutex};
            for (auto it = state->monitors.begin(); it != state->monitors.end();) {
                if (present.count(it->first) == 0) {
                    ended.push_back(it->second.second);
                    it = state->monitors.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& offer : offers) {
                if (state->monitors.count(offer.instance) == 0) {
                    added.push_back(offer);
                    state->monitors[offer.instance] = {};
                }
            }
        }
        for (const auto& subscription : ended) {
            if (subscription) {
                subscription->Close();
            }
        }
        for (const auto& offer : added) {
            const auto instance = offer.instance;
            auto port = binding::ClientPort::Create(
                offer.endpoint, px::dm::dem::DiagnosticMonitor::description_word);
            auto subscription = port->Subscribe(
                px::dm::dem::DiagnosticMonitor::MonitorAction::event_id,
                [poster, onAction, instance](const std::uint8_t* data, std::size_t size) {
                    if (size == 1) {
                        const std::uint8_t action = data[0];
                        poster->Post([onAction, instance, action] { onAction(instance, action); });
                    }
                },
                [poster, onSubscribed, instance](bool subscribed) {
                    if (subscribed) {
                        poster->Post([onSubscribed, instance] { onSubscribed(instance); });
                    }
                });
            std::lock_guard<std::mutex> lock{state->mutex};
            if (state->stopped) {
                subscription->Close();
                continue;
            }
            state->monitors[instance] = {port, subscription};
        }
    };
    auto registration =
        binding::StartFind(px::dm::dem::DiagnosticMonitor::service_id, "*", handler);
    std::lock_guard<std::mutex> lock{m_state->mutex};
    m_state->monitorSearch = std::move(registration);
}

void AppLink::OfferEventMemory(std::function<void(std::uint32_t)> onClear) {
    auto memory = std::make_unique<EventMemory>(m_poster, std::move(onClear));
    memory->OfferService();
    std::lock_guard<std::mutex> lock{m_state->mutex};
    m_state->eventMemory = std::move(memory);
}

void AppLink::SetStoredEntries(std::uint32_t count) {
    std::lock_guard<std::mutex> lock{m_state->mutex};
    if (m_state->eventMemory) {
        m_state->eventMemory->NumberOfStoredEventEntries.Update(count);
    }
}

std::unique_ptr<AppLink::Conversation> AppLink::OpenConversation(const std::string& instance,
                                                                 std::uint16_t tester,
                                                                 std::uint16_t entity,
                                                                 std::function<void()> onCancel) {
    return std::make_unique<ConversationService>(instance, tester, entity, m_poster,
                                                 std::move(onCancel));
}

void AppLink::Stop() {
    std::shared_ptr<binding::FindRegistration> search;
    std::map<std::string, std::pair<std::shared_ptr<binding::ClientPort>,
                                    std::shared_ptr<binding::ClientPort::Subscription>>>
        monitors;
    std::unique_ptr<EventMemory> eventMemory;
    {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        m_state->stopped = true;
        search = std::move(m_state->monitorSearch);
    }
    if (search) {
        search->Stop();
    }
    {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        monitors.swap(m_state->monitors);
        eventMemory = std::move(m_state->eventMemory);
        m_state->ports.clear();
    }
    for (auto& entry : monitors) {
        if (entry.second.second) {
            entry.second.second->Close();
        }
    }
}

}  // namespace tdia::dm
