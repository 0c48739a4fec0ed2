// A client of instances on the network, on the byte level of the binding: what a find handler
// reports, the samples of a subscription and the reply of a call, each waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "px/com/binding/binding.h"
#include "support/com_support.hpp"

namespace tdia::test {

// The lists a find handler receives.
class FoundOffers {
  public:
    // A search that reports to this object; stop it before the object goes.
    std::shared_ptr<px::com::binding::FindRegistration> Search(const char* service) {
        return px::com::binding::StartFind(service, "*",
                                           [this](std::vector<px::com::binding::Offer> offers) {
                                               std::lock_guard<std::mutex> lock{m_mutex};
                                               m_offers = std::move(offers);
                                               m_changed.notify_all();
                                           });
    }
    // Waits until the list holds this many instances; the last list either way.
    std::vector<px::com::binding::Offer> WaitFor(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{20}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_changed.wait_for(lock, timeout, [&] { return m_offers.size() == count; });
        return m_offers;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<px::com::binding::Offer> m_offers;
};

// The samples of one subscription.
class Samples {
  public:
    using Bytes = std::vector<std::uint8_t>;

    Samples(const std::shared_ptr<px::com::binding::ClientPort>& port, std::uint16_t eventId)
        : m_subscription{port->Subscribe(
              eventId,
              [this](const std::uint8_t* data, std::size_t size) {
                  std::lock_guard<std::mutex> lock{m_mutex};
                  m_samples.emplace_back(data, data + size);
                  m_changed.notify_all();
              },
              [this](bool subscribed) {
                  std::lock_guard<std::mutex> lock{m_mutex};
                  m_acknowledged = m_acknowledged || subscribed;
                  m_changed.notify_all();
              })} {}
    ~Samples() { m_subscription->Close(); }
    Samples(const Samples&) = delete;
    Samples& operator=(const Samples&) = delete;

    // Waits until a sample with these bytes has arrived.
    bool WaitFor(const Bytes& sample,
                 std::chrono::milliseconds timeout = std::chrono::seconds{20}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& seen : m_samples) {
                if (seen == sample) {
                    return true;
                }
            }
            return false;
        });
    }
    bool WaitAcknowledged(std::chrono::milliseconds timeout = std::chrono::seconds{20}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, timeout, [&] { return m_acknowledged; });
    }
    std::vector<Bytes> All() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_samples;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_samples;
    bool m_acknowledged{false};
    std::shared_ptr<px::com::binding::ClientPort::Subscription> m_subscription;
};

// Calls the method through the port and waits for the reply; nothing on time-out.
inline std::optional<RawReply> CallAndWait(px::com::binding::ClientPort& port,
                                           std::uint16_t methodId,
                                           const std::vector<std::uint8_t>& payload,
                                           std::chrono::milliseconds timeout = std::chrono::seconds{
                                               20}) {
    auto reply = std::make_shared<std::promise<RawReply>>();
    auto got = reply->get_future();
    port.Call(methodId, payload,
              [reply](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
                  reply->set_value(RawReply{code, std::vector<std::uint8_t>(data, data + size)});
              });
    if (got.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return got.get();
}

}  // namespace tdia::test
