// The tests of security access level 0x03/0x04: seed and key in a real store file, the service
// offered over it on the in-process runtime, its calls with raw request bytes, and the check
// that no secret shows in the log or on standard output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/security/security_access_sa0304.hpp"
#include "support/com_support.hpp"
#include "support/process.hpp"

namespace tdia::test::security_access {

using Interface = px::dm::securityaccess::SecurityAccess;
using Proxy = px::dm::securityaccess::proxy::SecurityAccessProxy;
using px::dm::securityaccess::datatypes::KeyCompareResultType;
using px::dm::types::MetaInfoType;
using zul::services::diag::security::SecurityAccessSA0304_impl;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

inline const Bytes kSeed{0x3C, 0x91, 0x7E, 0xA4};
inline const Bytes kKey{0xC7, 0x2D, 0x58, 0xE6};
inline const Bytes kFiveByteKey{0xC7, 0x2D, 0x58, 0xE6, 0xB9};

// A store member holding binary data, as docs/platform.md documents it.
inline std::string Binary(const std::string& storeKey, const Bytes& bytes) {
    std::string hex;
    for (const auto byte : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", byte);
        hex += text;
    }
    return "\"" + storeKey + "\": {\"$binary\": \"" + hex + "\"}";
}

inline std::string Store(const std::vector<std::string>& members) {
    std::string json{"{\"PARTITION_NAME\": \"AO\""};
    for (const auto& member : members) {
        json += ", " + member;
    }
    return json + "}";
}

inline const std::string kSeedMember = Binary(SecurityAccessSA0304_impl::kSeedStoreKey, kSeed);
inline const std::string kKeyMember = Binary(SecurityAccessSA0304_impl::kKeyStoreKey, kKey);

// The ways a secret could show in a text: as hexadecimal digits (either case, with or without
// blanks), as decimal numbers, or as raw characters; every run of two or more of its bytes.
inline std::vector<std::string> Renderings(const Bytes& secret) {
    std::vector<std::string> renderings;
    for (std::size_t first = 0; first < secret.size(); ++first) {
        for (std::size_t last = first + 2; last <= secret.size(); ++last) {
            std::string lower, upper, lowerBlank, upperBlank, decimal, raw;
            for (std::size_t index = first; index < last; ++index) {
                char text[8];
                const auto byte = secret[index];
                std::snprintf(text, sizeof text, "%02x", byte);
                lower += text;
                lowerBlank += (lowerBlank.empty() ? "" : " ") + std::string{text};
                std::snprintf(text, sizeof text, "%02X", byte);
                upper += text;
                upperBlank += (upperBlank.empty() ? "" : " ") + std::string{text};
                decimal += (decimal.empty() ? "" : " ") + std::to_string(byte);
                raw += static_cast<char>(byte);
            }
            renderings.insert(renderings.end(),
                              {lower, upper, lowerBlank, upperBlank, decimal, raw});
        }
    }
    return renderings;
}

class SecurityAccessTest : public ::testing::Test {
  protected:
    void SetUp() override { ::testing::internal::CaptureStdout(); }
    void TearDown() override {
        if (m_capturing) {
            StopAndTakeStdout();
        }
    }

    // Builds the reader over a store with these members and the service over the reader, and
    // offers it.
    void Start(const std::vector<std::string>& storeMembers) {
        m_dir.Write("Sarvik_Kvs.json", Store(storeMembers));
        ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1);
        m_reader = std::make_unique<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl>();
        m_service = std::make_unique<SecurityAccessSA0304_impl>(*m_reader);
        m_service->OfferService();
    }

    std::string StopAndTakeStdout() {
        m_service.reset();
        m_capturing = false;
        auto text = ::testing::internal::GetCapturedStdout();
        // Failure reports written while standard output was captured would be lost otherwise.
        if (HasFailure()) {
            std::cerr << text;
        }
        return text;
    }

    static tdia::test::RawReply Call(std::uint16_t methodId, const Bytes& request) {
        return tdia::test::CallRaw(tdia::test::FindOne<Interface>(), Interface::description_word,
                                   methodId, request);
    }

    static tdia::test::RawReply GetSeedRaw() {
        return Call(Interface::GetSeed::method_id,
                    px::com::someip::serialization::encode(Bytes{}, MetaInfoType{}));
    }

    static tdia::test::RawReply CompareKeyRaw(const Bytes& key) {
        return Call(Interface::CompareKey::method_id,
                    px::com::someip::serialization::encode(key, MetaInfoType{}));
    }

    std::vector<ara::log::CapturedMessage> Errors() const {
        std::vector<ara::log::CapturedMessage> errors;
        for (const auto& message : m_log.Messages()) {
            if (message.level == ara::log::LogLevel::kError) {
                errors.push_back(message);
            }
        }
        return errors;
    }

    // Neither the seed nor a configured key may show in any log message or on standard output.
    void ExpectNoSecretIn(const std::string& standardOutput) const {
        for (const auto& secret : {kSeed, kKey, kFiveByteKey}) {
            for (const auto& rendering : Renderings(secret)) {
                EXPECT_THAT(standardOutput, ::testing::Not(::testing::HasSubstr(rendering)));
                for (const auto& message : m_log.Messages()) {
                    EXPECT_THAT(message.Text(), ::testing::Not(::testing::HasSubstr(rendering)));
                }
            }
        }
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::TempDir m_dir;
    std::unique_ptr<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl> m_reader;
    std::unique_ptr<SecurityAccessSA0304_impl> m_service;
    bool m_capturing{true};
};

}  // namespace tdia::test::security_access
