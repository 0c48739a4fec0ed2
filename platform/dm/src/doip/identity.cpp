#include "doip/identity.hpp"

#include <algorithm>
#include <chrono>

#include "uds_codec.hpp"

namespace tdia::dm::doip {

namespace {

// How long an answer waits for the VIN source.
constexpr std::chrono::milliseconds kVinWait{500};
// Bytes of an unknown VIN.
constexpr std::uint8_t kVinUnknown = 0xFF;

}  // namespace

IdentitySource::IdentitySource(const Config& config, AppLink& app, Clock& clock)
    : m_config{config}, m_app{app}, m_clock{clock} {}

void IdentitySource::WithIdentity(Then then) {
    EntityIdentity identity;
    identity.logicalAddress = m_config.logicalAddress;
    identity.eid = m_config.eid;
    identity.gid = m_config.gid;
    identity.vin.fill(kVinUnknown);
    if (m_config.vin.service.empty()) {
        then(identity);
        return;
    }
    auto ask = std::make_unique<Ask>(Ask{m_clock.MakeTimer(), identity, std::move(then)});
    // A VIN source that does not answer in time leaves the VIN unknown in this answer.
    ask->timer->Start(kVinWait, [this, waiting = ask.get()] {
        if (const auto late = Take(waiting)) {
            late->then(late->identity);
        }
    });
    m_waiting.push_back(std::move(ask));
    // One call of the VIN source serves every identification that comes while it runs: a source
    // that never answers holds one call, not one for each datagram a host sends.
    if (m_vinCallRunning) {
        return;
    }
    m_vinCallRunning = true;
    m_app.Call(m_config.vin.service, m_config.vin.instance, m_config.vin.method, HandlerRequest(),
               [weak = weak_from_this()](std::uint8_t code, const Bytes& payload) {
                   if (auto self = weak.lock()) {
                       self->OnVin(code, payload);
                   }
               });
}

void IdentitySource::OnVin(std::uint8_t code, const Bytes& payload) {
    m_vinCallRunning = false;
    const auto vin = code == 0
                         ? uds::ReplyToUds(payload.data(), payload.size(), m_config.vin.output)
                         : std::nullopt;
    const auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const auto& ask : waiting) {
        ask->timer->Cancel();
        if (vin && vin->size() == ask->identity.vin.size()) {
            std::copy(vin->begin(), vin->end(), ask->identity.vin.begin());
            ask->identity.vinKnown = true;
        }
        ask->then(ask->identity);
    }
}

std::unique_ptr<IdentitySource::Ask> IdentitySource::Take(const Ask* ask) {
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                    [ask](const auto& each) { return each.get() == ask; });
    if (found == m_waiting.end()) {
        return nullptr;
    }
    auto taken = std::move(*found);
    m_waiting.erase(found);
    return taken;
}

void IdentitySource::Stop() {
    m_waiting.clear();
}

}  // namespace tdia::dm::doip
