#include "peer/event_memory.hpp"

#include <atomic>

#include "px/dm/dem/DiagnosticEventMemory.h"

namespace tdia::peer {

class DiagnosticEventMemory::Service : public px::dm::dem::skeleton::DiagnosticEventMemorySkeleton {
  public:
    explicit Service(const std::string& instance)
        : DiagnosticEventMemorySkeleton{qm::com::runtime::Instance_id{instance},
                                        px::com::Method_call_processing_mode::kEvent} {
        NumberOfStoredEventEntries.Update(0);
    }
    ~Service() override { StopOfferService(); }

    qm::com::Future<void> Clear(std::uint32_t /*dtcGroup*/) override {
        ++clears;
        return qm::com::MakeReadyFuture();
    }

    std::atomic<int> clears{0};
};

DiagnosticEventMemory::DiagnosticEventMemory(const std::string& instance, bool offer)
    : m_service{std::make_unique<Service>(instance)} {
    if (offer) {
        Offer();
    }
}

DiagnosticEventMemory::~DiagnosticEventMemory() = default;

void DiagnosticEventMemory::Offer() {
    m_service->OfferService();
}

void DiagnosticEventMemory::Withdraw() {
    m_service->StopOfferService();
}

void DiagnosticEventMemory::SetNumberOfStoredEventEntries(std::uint32_t count) {
    m_service->NumberOfStoredEventEntries.Update(count);
}

int DiagnosticEventMemory::Clears() const {
    return m_service->clears.load();
}

}  // namespace tdia::peer
