/*
 * Sends service lines nowhere, into the log, or to standard output and then the log. Each line is
 * built as the implementation's name, ": " and the event. A ServiceLines object fixes its outputs
 * when it is built and is only read afterwards.
 */
#include "interfaces/provided/provided_service.hpp"

#include <utility>

#include "ara/log/logging.h"
#include "interfaces/provided/echo.hpp"

namespace tavri::diag {

void WriteLine(LineOutput output, const std::string& text) {
    switch (output) {
        case LineOutput::kNone:
            // kNone writes nothing at all, not even into the log.
            break;
        case LineOutput::kLog:
            ara::log::LogInfo() << text;
            break;
        case LineOutput::kEcho:
            EchoLine(text);
            break;
    }
}

void WriteError(const std::string& text) {
    ara::log::LogError() << text;
}

ServiceLines::ServiceLines(const char* serviceId, LineOutput lifecycle, LineOutput read)
    : ServiceLines{ImplementationName(serviceId), lifecycle, read, lifecycle} {}

ServiceLines::ServiceLines(std::string name, LineOutput lifecycle, LineOutput read,
                           LineOutput cancel)
    : m_name{std::move(name)}, m_lifecycle{lifecycle}, m_read{read}, m_cancel{cancel} {}

ServiceLines ServiceLines::Named(std::string name, LineOutput lifecycle, LineOutput read,
                                 LineOutput cancel) {
    return ServiceLines{std::move(name), lifecycle, read, cancel};
}

std::string ServiceLines::Text(const std::string& text) const {
    return m_name + ": " + text;
}

// A line that goes nowhere is not even put together: the Read line of a data identifier is
// asked for on every Read.
void ServiceLines::Write(LineOutput output, const char* text) const {
    if (output != LineOutput::kNone) {
        WriteLine(output, Text(text));
    }
}

void ServiceLines::Constructed() const {
    Write(m_lifecycle, "CONSTRUCTOR");
}

void ServiceLines::Destroyed() const {
    Write(m_lifecycle, "DESTRUCTOR");
}

void ServiceLines::Reading() const {
    Write(m_read, "Read");
}

qm::com::Future<void> ServiceLines::Cancel() const {
    Write(m_cancel, "Cancel");
    // The future is ready on return, so a caller never waits on it.
    return qm::com::MakeReadyFuture();
}

}  // namespace tavri::diag
