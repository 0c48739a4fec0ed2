#include "services/security/security_access_sa0304.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <string>
#include <tuple>

#include "ara/log/logging.h"
#include "interfaces/provided/echo.hpp"

namespace zul::services::diag::security {

namespace {

using px::dm::securityaccess::SecurityAccess;
using px::dm::securityaccess::datatypes::KeyCompareResultType;
using Secret = SecurityAccessSA0304_impl::Secret;

constexpr const char* kName = "SecurityAccessSA0304_impl";

void Echo(const char* word) {
    tavri::diag::EchoLine(std::string{kName} + ": " + word);
}

// Overwrites a copy of a secret in a way the compiler may not drop as a dead store.
void Wipe(void* data, std::size_t size) {
    if (size != 0) {
        explicit_bzero(data, size);
    }
}

// The 4-byte secret under the store key, or nothing after one error line. The line names the
// store key and the number of bytes found, never their values.
std::optional<Secret> ReadSecret(
    const tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& store,
    const char* storeKey, const std::string& consequence) {
    const std::string prefix{std::string{kName} + "::" + kName + ": configuration error, " +
                             consequence + "; store key "};
    std::vector<std::uint8_t> bytes;
    std::optional<Secret> secret;
    if (!store.GetDidKeyValue(storeKey, bytes)) {
        ara::log::LogError() << prefix + "missing:" << storeKey;
    } else if (bytes.size() != std::tuple_size_v<Secret>) {
        ara::log::LogError() << prefix + "not 4 bytes long:" << storeKey
                             << "length:" << static_cast<std::uint32_t>(bytes.size());
    } else {
        secret.emplace();
        std::copy(bytes.begin(), bytes.end(), secret->begin());
    }
    Wipe(bytes.data(), bytes.size());
    return secret;
}

}  // namespace

SecurityAccessSA0304_impl::SecurityAccessSA0304_impl(
    const tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& store)
    : SecurityAccessSkeleton{qm::com::runtime::Instance_id{SecurityAccess::default_instance},
                             px::com::Method_call_processing_mode::kEvent},
      m_seed{ReadSecret(store, kSeedStoreKey, "GetSeed answers an empty seed")},
      m_expectedKey{ReadSecret(store, kKeyStoreKey, "every key is invalid")} {
    Echo("CONSTRUCTOR");
}

SecurityAccessSA0304_impl::~SecurityAccessSA0304_impl() {
    Echo("DESTRUCTOR");
    // No call may read the secrets while they are wiped, nor reach this half torn-down object.
    StopOfferService();
    if (m_seed) {
        Wipe(m_seed->data(), m_seed->size());
    }
    if (m_expectedKey) {
        Wipe(m_expectedKey->data(), m_expectedKey->size());
    }
}

qm::com::Future<void> SecurityAccessSA0304_impl::Cancel(const px::dm::types::MetaInfoType&) {
    qm::com::Promise<void> promise;
    Echo("Cancel");
    promise.set_value();
    return promise.get_future();
}

qm::com::Future<SecurityAccess::CompareKey::Output> SecurityAccessSA0304_impl::CompareKey(
    const std::vector<std::uint8_t>& key, const px::dm::types::MetaInfoType&) {
    qm::com::Promise<SecurityAccess::CompareKey::Output> promise;
    // Every byte of the expected key is looked at, whatever the earlier bytes gave, so that the
    // time of an answer tells nothing about how many leading bytes were right. Bytes after the
    // fourth are not part of the key.
    bool valid = false;
    if (m_expectedKey && key.size() >= m_expectedKey->size()) {
        unsigned difference = 0;
        for (std::size_t index = 0; index < m_expectedKey->size(); ++index) {
            difference |= static_cast<unsigned>(key[index] ^ (*m_expectedKey)[index]);
        }
        valid = difference == 0;
    }
    Echo(valid ? "CompareKey key: Valid" : "CompareKey key: Invalid");
    promise.set_value(SecurityAccess::CompareKey::Output{
        valid ? KeyCompareResultType::kKeyValid : KeyCompareResultType::kKeyInvalid});
    return promise.get_future();
}

qm::com::Future<SecurityAccess::GetSeed::Output> SecurityAccessSA0304_impl::GetSeed(
    const std::vector<std::uint8_t>&, const px::dm::types::MetaInfoType&) {
    qm::com::Promise<SecurityAccess::GetSeed::Output> promise;
    Echo("GetSeed");
    SecurityAccess::GetSeed::Output output;
    if (m_seed) {
        output.dataElement1.assign(m_seed->begin(), m_seed->end());
    }
    promise.set_value(std::move(output));
    return promise.get_future();
}

}  // namespace zul::services::diag::security
