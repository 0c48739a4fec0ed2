// The vehicle's diagnostic data-distribution service played by a test: the hash of each
// namespace and the bytes of each data identifier (DID) as the test sets them, answered as the
// test says (at once, never, or with a failure); and the chassis-dynamometer-mode service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zul/services/chassisdynamometermode/ChassisDynamometerMode.h"
#include "zul/services/diagnosticdatadistribution/DiagnosticDataDistribution.h"

namespace tdia::peer {

class DataDistribution {
  public:
    using HashElement =
        zul::services::diagnosticdatadistribution::datatypes::DT_dataValuesHash_struct;

    // How getDiagnosticDataValues is answered.
    enum class Reply {
        kAnswer,  // at once, with what the test set for the DID
        kHold,    // not before ReleaseHeld, with what was set when it was asked
        kNever,   // never: the call stays unanswered until the service goes
        kFail,    // the handler throws: the caller sees a transport failure
    };

    // One call: the namespace and the DIDs asked for.
    struct Request {
        std::uint32_t nameSpace;
        std::vector<std::uint64_t> ids;
    };

    // Builds the service with an empty hash field and offers it unless offer is false.
    explicit DataDistribution(const std::string& instance = "1", bool offer = true);
    ~DataDistribution();
    DataDistribution(const DataDistribution&) = delete;
    DataDistribution& operator=(const DataDistribution&) = delete;

    void Offer();
    void Withdraw();

    // The hash field: one element per namespace and hash.
    void SetHashes(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& hashes);
    // The hash field as the test writes its elements, absent members included.
    void SetHashElements(const std::vector<HashElement>& elements);

    // What a call for the DID answers: its bytes and result code. A DID never set answers
    // result code 2 without bytes.
    void SetValue(std::uint64_t did, std::vector<std::uint8_t> bytes, std::uint32_t returnType = 0);

    // How the following calls are answered; kHold and kFail apply to the next count calls only.
    void SetReply(Reply reply, std::size_t count = 1);
    // Answers every held call.
    void ReleaseHeld();
    std::size_t HeldCalls() const;

    std::vector<Request> Requests() const;
    std::size_t Calls() const;
    bool WaitForCalls(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

class ChassisDynamometerMode {
  public:
    using Notification = zul::services::chassisdynamometermode::datatypes::DT_notifications_struct;

    // Builds the service with an empty field and offers it.
    explicit ChassisDynamometerMode(const std::string& instance = "1");
    ~ChassisDynamometerMode();
    ChassisDynamometerMode(const ChassisDynamometerMode&) = delete;
    ChassisDynamometerMode& operator=(const ChassisDynamometerMode&) = delete;

    void SetNotifications(const std::vector<Notification>& notifications);
    // One notification of type 2 with the value (1: on the dynamometer).
    void SetMode(std::uint32_t value);

  private:
    zul::services::chassisdynamometermode::skeleton::ChassisDynamometerModeSkeleton m_skeleton;
};

}  // namespace tdia::peer
