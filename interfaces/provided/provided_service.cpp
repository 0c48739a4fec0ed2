#include "interfaces/provided/provided_service.hpp"

#include <utility>

#include "ara/log/logging.h"
#include "interfaces/provided/echo.hpp"

namespace tavri::diag {

void WriteLine(LineOutput output, const std::string& text) {
    switch (output) {
        case LineOutput::kNone:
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

void ServiceLines::Constructed() const {
    WriteLine(m_lifecycle, Text("CONSTRUCTOR"));
}

void ServiceLines::Destroyed() const {
    WriteLine(m_lifecycle, Text("DESTRUCTOR"));
}

void ServiceLines::Reading() const {
    WriteLine(m_read, Text("Read"));
}

qm::com::Future<void> ServiceLines::Cancel() const {
    WriteLine(m_cancel, Text("Cancel"));
    return qm::com::MakeReadyFuture();
}

}  // namespace tavri::diag
