// What a reader of the vehicle identification number (VIN) answers; the DoIP source of the VIN
// and the VIN's data identifier answer alike, each with its own buffer and under its own name.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>

#include "interfaces/provided/provided_service.hpp"
#include "px/dm/types.h"
#include "qm/com/future.h"
#include "state/immobilizer_mgr.hpp"

namespace tavri::diag {

// Each Read writes the immobilizer manager's VIN over the front of an answer buffer and answers
// the buffer's 17 bytes: positions beyond a VIN shorter than 17 characters keep what an earlier
// answer left there, 0xFF until then. Until the first VIN every Read is refused with 0x31. The
// construction, destruction and Read lines go to the log, the Cancel line also to standard output.
class VinAnswer {
  public:
    // name: the reader's implementation name, with which its lines start. The manager must
    // outlive this answer.
    VinAnswer(ImmobilizerMgr& immobilizer, std::string name);

    const ServiceLines& Lines() const noexcept { return m_lines; }

    template <class Interface>
    qm::com::Future<typename Interface::Read::Output> Read() {
        using Output = typename Interface::Read::Output;
        static_assert(std::is_same_v<decltype(Output::dataElement1), ImmobilizerMgr::VinBytes>,
                      "a reader of the VIN answers its 17 bytes");
        qm::com::Promise<Output> promise;
        Output output;
        if (Answer(output.dataElement1)) {
            promise.set_value(output);
        } else {
            promise.set_exception(typename Interface::UDSServiceFailed{
                px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
        }
        return promise.get_future();
    }

    qm::com::Future<void> Cancel() const { return m_lines.Cancel(); }

  private:
    // Writes the Read's lines; true with the bytes to answer, false while no VIN is known.
    bool Answer(ImmobilizerMgr::VinBytes& answer);

    ImmobilizerMgr& m_immobilizer;
    const ServiceLines m_lines;
    // Reads run in parallel: each updates the buffer and copies it under this lock, so no answer
    // mixes the bytes of two updates.
    std::mutex m_mutex;
    ImmobilizerMgr::VinBytes m_buffer;
};

}  // namespace tavri::diag
