// What the tests of the data-distribution client and of its users share: a store holding the
// DID mapping, the data-distribution service of tests/peer in a peer process of its own, and
// listeners that record every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "access/datadistribution_proxy_impl.hpp"
#include "peer/data_distribution.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/log_lines.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace tdia::test {

using Bytes = std::vector<std::uint8_t>;
using tavri::diag::ecudiag_datadistribution::Datadistribution_proxy_impl;

// A store "Sarvik_Kvs" whose "VRL_DID_CATEGORY_MAPPING" holds the values (no key for nothing),
// named to the platform as the store directory for as long as it exists.
class MappingStore {
  public:
    explicit MappingStore(const std::optional<std::vector<std::uint64_t>>& mapping,
                          const std::string& partition = "AO") {
        std::string json = "{\"PARTITION_NAME\": \"" + partition + "\"";
        if (mapping) {
            json += ", \"VRL_DID_CATEGORY_MAPPING\": [";
            for (std::size_t index = 0; index < mapping->size(); ++index) {
                json += (index == 0 ? "" : ", ") + std::to_string((*mapping)[index]);
            }
            json += "]";
        }
        m_dir.Write("Sarvik_Kvs.json", json + "}");
        ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1);
    }

  private:
    TempDir m_dir;
};

// The data-distribution service in a peer process, offered at once unless told otherwise.
class DataDistributionPeer {
  public:
    explicit DataDistributionPeer(bool offer = true) {
        px::com::runtime::Peer_process::Scope scope{m_process};
        m_service = std::make_unique<tdia::peer::DataDistribution>("1", offer);
    }
    tdia::peer::DataDistribution* operator->() const { return m_service.get(); }

    // Gives the DID new bytes and its namespace a new hash, and waits until the client has
    // handled that notification: its line for this hash, then the notification's last line (an
    // empty message) after it. Empty messages alone do not tell: the end of an earlier
    // notification, or of the first one on subscribing, may still be on its way.
    bool Deliver(const ara::log::LogCapture& log, std::uint32_t nameSpace, std::uint64_t did,
                 const Bytes& bytes) {
        const auto hash = ++m_hash;
        const LogLine seen = InfoLine(
            {"DataDistribution_Proxy: updateHashes: field: new hash=", hash, " nm:", nameSpace});
        m_service->SetValue(did, bytes);
        m_service->SetHashes({{nameSpace, hash}});
        return WaitUntil([&] { return Follows(log, seen, InfoLine({})); });
    }

  private:
    // Whether the default context has the line then somewhere after the line first.
    static bool Follows(const ara::log::LogCapture& log, const LogLine& first,
                        const LogLine& then) {
        bool found = false;
        for (const auto& message : log.Messages()) {
            if (message.context != ara::log::kDefaultContextId) {
                continue;
            }
            const LogLine line{message.level, message.arguments};
            if (found && line == then) {
                return true;
            }
            found = found || line == first;
        }
        return false;
    }

    std::uint64_t m_hash{0};
    px::com::runtime::Peer_process m_process;
    // Goes before its process.
    std::unique_ptr<tdia::peer::DataDistribution> m_service;
};

// The client's line for a read of the DID ("0x04FE") that failed.
inline LogLine FailedRead(const std::string& did) {
    return WarnLine({"DataDistribution_Proxy: refreshDIDInBuffer: refreshing DID:", did, "FAILED"});
}

// One call of a listener: which listener, the DID and the bytes it got.
struct ListenerCall {
    int listener;
    std::uint64_t did;
    Bytes bytes;
    std::thread::id thread;

    friend bool operator==(const ListenerCall& a, const ListenerCall& b) {
        return a.listener == b.listener && a.did == b.did && a.bytes == b.bytes;
    }
};

inline void PrintTo(const ListenerCall& call, std::ostream* out) {
    *out << "listener " << call.listener << " DID " << call.did << ":";
    for (const auto byte : call.bytes) {
        *out << ' ' << static_cast<int>(byte);
    }
}

class ListenerCalls {
  public:
    // A listener that records its calls under the number; what it does to its copy is to
    // overwrite it, which no other listener may see.
    Datadistribution_proxy_impl::DIDListener Listener(int number) {
        return [this, number](std::uint64_t did, Bytes& bytes) {
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                m_calls.push_back(ListenerCall{number, did, bytes, std::this_thread::get_id()});
            }
            m_changed.notify_all();
            bytes.assign(bytes.size(), 0xEE);
        };
    }

    std::vector<ListenerCall> Calls() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }

    // Waits until at least count calls were made; returns every call made by then.
    std::vector<ListenerCall> WaitFor(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds{
                                          10}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ListenerCall> m_calls;
};

}  // namespace tdia::test
