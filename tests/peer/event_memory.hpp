// The Diagnostic Manager's event memory as tests play it: offers the number of stored event
// entries that the test sets, and can be withdrawn and offered again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tdia::peer {

class DiagnosticEventMemory {
  public:
    // Offered at once, with no entry stored, unless offer is false.
    explicit DiagnosticEventMemory(const std::string& instance = "1", bool offer = true);
    // Withdraws the service.
    ~DiagnosticEventMemory();
    DiagnosticEventMemory(const DiagnosticEventMemory&) = delete;
    DiagnosticEventMemory& operator=(const DiagnosticEventMemory&) = delete;

    void Offer();
    void Withdraw();

    // Sends the count to the subscribers and answers it to Get.
    void SetNumberOfStoredEventEntries(std::uint32_t count);
    // How often Clear was called.
    int Clears() const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer
