// Security access level 0x03/0x04: the seed of a request-seed and the verdict on a send-key.
//
// The seed and the expected key are secrets of the ECU's provisioning, so they are not part of
// the program: they are read once, at construction, from the key-value store. Neither is ever
// logged or written to standard output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "px/dm/securityaccess/SecurityAccess.h"

namespace zul::services::diag::security {

class SecurityAccessSA0304_impl : public px::dm::securityaccess::skeleton::SecurityAccessSkeleton {
  public:
    using Secret = std::array<std::uint8_t, 4>;

    // Store keys of the 4-byte seed and of the 4-byte expected key (binary values).
    static constexpr const char* kSeedStoreKey = "SecurityAccess0304Seed";
    static constexpr const char* kKeyStoreKey = "SecurityAccess0304Key";

    // Reads both secrets. A secret that is missing or not exactly 4 bytes long is logged once as
    // a configuration error (store key and length only): without a seed GetSeed answers an empty
    // seed, without an expected key every key is invalid.
    explicit SecurityAccessSA0304_impl(
        const tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& store);
    ~SecurityAccessSA0304_impl() override;
    SecurityAccessSA0304_impl(const SecurityAccessSA0304_impl&) = delete;
    SecurityAccessSA0304_impl& operator=(const SecurityAccessSA0304_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<px::dm::securityaccess::SecurityAccess::CompareKey::Output> CompareKey(
        const std::vector<std::uint8_t>& key, const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<px::dm::securityaccess::SecurityAccess::GetSeed::Output> GetSeed(
        const std::vector<std::uint8_t>& seedData,
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    // Set once in the constructor and only read afterwards, so parallel calls need no lock.
    std::optional<Secret> m_seed;
    std::optional<Secret> m_expectedKey;
};

}  // namespace zul::services::diag::security
