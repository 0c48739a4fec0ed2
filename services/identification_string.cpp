#include "services/identification_string.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "ara/log/logging.h"
#include "interfaces/provided/provided_service.hpp"
#include "services/record_bytes.hpp"

namespace zul::services::diag::d_f17c {

namespace {

using Interface = DataIdentifier_ZULORIMIdentificationString;
const tavri::diag::ServiceLines kLines{Interface::service_id, tavri::diag::LineOutput::kLog,
                                       tavri::diag::LineOutput::kLog};

constexpr const char* kIdentificationFile = "/data/zu_ids/lorim_string.bin";
// The four fields of the answer hold this many bytes together.
constexpr std::size_t kOutputLength = 23;

// The C library's text for an error number; the buffer of strerror_r keeps concurrent Reads
// from sharing one.
std::string ErrorText(int error) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error, buffer.data(), buffer.size());
}

}  // namespace

DataIdentifier_ZULORIMIdentificationString_impl::DataIdentifier_ZULORIMIdentificationString_impl()
    : DataIdentifier_ZULORIMIdentificationString_impl{kIdentificationFile} {}

DataIdentifier_ZULORIMIdentificationString_impl::DataIdentifier_ZULORIMIdentificationString_impl(
    std::string path)
    : DataIdentifier_ZULORIMIdentificationStringSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                         tavri::diag::kParallelCalls},
      m_path{std::move(path)} {
    kLines.Constructed();
}

DataIdentifier_ZULORIMIdentificationString_impl::
    ~DataIdentifier_ZULORIMIdentificationString_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_ZULORIMIdentificationString_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

// Every Read opens the file again with its own stream and buffer: a changed file is answered by
// the next Read, and concurrent Reads share nothing.
qm::com::Future<Interface::Read::Output> DataIdentifier_ZULORIMIdentificationString_impl::Read(
    const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Read::Output> promise;
    kLines.Reading();
    std::ifstream lorimFile{m_path, std::ios::in | std::ios::binary};
    if (!lorimFile.is_open()) {
        const int error = errno;
        ara::log::LogError() << kLines.Text("lorimFile.open failed, strerror = ")
                             << ErrorText(error);
        promise.set_exception(
            Interface::UDSServiceFailed{px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
        return promise.get_future();
    }
    ara::log::LogInfo() << kLines.Text("lorimFile.open success ");
    lorimFile.seekg(0, std::ios::end);
    const std::streamoff length = lorimFile.tellg();
    lorimFile.seekg(0, std::ios::beg);

    // A file whose length cannot be told counts as empty.
    if (length <= 0) {
        ara::log::LogError() << kLines.Text("lorim_string file is empty");
        promise.set_exception(
            Interface::UDSServiceFailed{px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
        return promise.get_future();
    }
    const auto fileLength = static_cast<std::uint64_t>(length);
    if (fileLength > kOutputLength) {
        ara::log::LogInfo() << kLines.Text(
                                   "lorim_string exceeds the output parameter length, "
                                   "outputLength = ")
                            << static_cast<std::uint64_t>(kOutputLength)
                            << ", lorimFileLength = " << fileLength;
    }
    // Bytes the file does not provide stay zero; a file that shrank meanwhile ends the copy.
    std::vector<std::uint8_t> buffer(kOutputLength, 0);
    const auto toRead =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileLength, kOutputLength));
    char byte = 0;
    for (std::size_t index = 0; index < toRead && lorimFile.get(byte); ++index) {
        buffer[index] = static_cast<std::uint8_t>(byte);
    }
    Interface::Read::Output output;
    tavri::diag::FillFromBytes(output, buffer);
    promise.set_value(output);
    return promise.get_future();
}

}  // namespace zul::services::diag::d_f17c
