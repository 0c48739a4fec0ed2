// What the provided diagnostic services share: how their skeletons are built, and the lines they
// write when they are built, when they go and when a method starts.
#pragma once

#include <cstdint>
#include <string>

#include "px/com/types.h"
#include "px/dm/types.h"
#include "qm/com/future.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::diag {

// Calls of a provided service run in parallel on the server pool, also two calls of one method.
inline constexpr auto kParallelCalls = px::com::Method_call_processing_mode::kEvent;

// The instance under which a provided service is offered.
template <class Interface>
qm::com::runtime::Instance_id DefaultInstance() {
    return qm::com::runtime::Instance_id{Interface::default_instance};
}

// Where a line goes: nowhere, into the log, or to standard output first and then into the log.
enum class LineOutput : std::uint8_t { kNone, kLog, kEcho };

// Writes the text at info level in the default context, echoed first where the output says so.
void WriteLine(LineOutput output, const std::string& text);
// Writes the text at error level in the default context.
void WriteError(const std::string& text);

// The lines of one service: its implementation's name, then ": " and what happens. The
// construction, destruction and Cancel lines share one output unless the Cancel line is given its
// own; the Read line has its own, since several services treat it differently.
class ServiceLines {
  public:
    // serviceId: the interface's fully qualified name; the lines name its implementation class.
    ServiceLines(const char* serviceId, LineOutput lifecycle, LineOutput read);
    // The lines of the implementation called name, whose Cancel line goes its own way.
    static ServiceLines Named(std::string name, LineOutput lifecycle, LineOutput read,
                              LineOutput cancel);

    const std::string& Name() const noexcept { return m_name; }
    // The implementation's name, ": " and the text.
    std::string Text(const std::string& text) const;

    void Constructed() const;
    void Destroyed() const;
    void Reading() const;
    // Writes the Cancel line; nothing else is done, as a Read answers at once.
    qm::com::Future<void> Cancel() const;

  private:
    ServiceLines(std::string name, LineOutput lifecycle, LineOutput read, LineOutput cancel);
    void Write(LineOutput output, const char* text) const;

    std::string m_name;
    LineOutput m_lifecycle;
    LineOutput m_read;
    LineOutput m_cancel;
};

// Refuses a request as out of range: the error line "<implementation>: <text>", then the
// negative response code 0x31 set on the promise, whose future is returned.
template <class Interface, class Output>
qm::com::Future<Output> RefuseOutOfRange(const ServiceLines& lines, const std::string& text,
                                         qm::com::Promise<Output>& promise) {
    WriteError(lines.Text(text));
    promise.set_exception(typename Interface::UDSServiceFailed{
        px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
    return promise.get_future();
}

}  // namespace tavri::diag
