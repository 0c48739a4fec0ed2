// The buffered client of the vehicle's diagnostic data-distribution service. It keeps the last
// bytes of every data identifier (DID) that a component listens to, reads a namespace's DIDs again
// whenever the service's hash of that namespace changes, and calls the DID's listeners whenever
// its bytes change. The namespace of each DID comes from the key-value store's
// "VRL_DID_CATEGORY_MAPPING": pairs of namespace and DID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/log/logging.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "zul/services/diagnosticdatadistribution/DiagnosticDataDistribution.h"

namespace tavri::diag::ecudiag_datadistribution {

class Datadistribution_proxy_impl {
  public:
    using DIDListener = std::function<void(std::uint64_t did, std::vector<std::uint8_t>& data)>;
    // Names one registered listener, for its removal.
    using ListenerId = std::uint64_t;
    using DiagnosticDataNamespace =
        zul::services::diagnostic_data_distribution_service::DiagnosticDataNamespace;

    // The namespace that stands for every monitored DID in a hash notification.
    static constexpr DiagnosticDataNamespace kAllNamespaces = 0xFFFFFFFF;
    // How long a read waits for the service's answer at most; a read that is not answered in
    // time has failed. Destruction ends every wait at once.
    static constexpr std::chrono::milliseconds kReadBound{2000};

    // Loads the DID mapping and starts the search for the service. An odd number of values in
    // the mapping throws std::runtime_error, with nothing started.
    explicit Datadistribution_proxy_impl(ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& kvs);
    // Ends every wait for the service at once, stops the search and the subscription and joins
    // the worker before anything they use goes.
    ~Datadistribution_proxy_impl();
    Datadistribution_proxy_impl(const Datadistribution_proxy_impl&) = delete;
    Datadistribution_proxy_impl& operator=(const Datadistribution_proxy_impl&) = delete;

    // Adds the listener for the DID and starts buffering the DID; the listener is then called
    // with the DID and its own copy of the bytes each time they change. False for an empty
    // listener and for a DID the mapping does not hold. Listeners run one at a time, on the
    // client's threads (on the caller's once, when the DID was buffered already): a listener
    // must not add or remove listeners, and the caller must not hold a lock a listener takes.
    bool addListenerForDIDUpdate(std::uint64_t did, const DIDListener& listener);
    // The same, giving the listener's id for its removal (set whatever the result).
    bool addListenerForDIDUpdate(std::uint64_t did, const DIDListener& listener, ListenerId& id);
    // Removes the listener; returns once no call of it runs on the client's threads any more.
    void removeListenerForDIDUpdate(std::uint64_t did, ListenerId id);

    // The DID's bytes: from its buffer when the DID is monitored, otherwise from the service.
    bool readData(std::uint64_t did, std::vector<std::uint8_t>& out);
    // The DID's namespace in the mapping; 0 when it has none.
    std::uint32_t getNamespaceForDID(std::uint64_t did) const;

  private:
    using Proxy = zul::services::diagnosticdatadistribution::proxy::DiagnosticDataDistributionProxy;
    using HashElement =
        zul::services::diagnosticdatadistribution::datatypes::DT_dataValuesHash_struct;

    struct VRLMonitoringItem {
        VRLMonitoringItem(std::uint64_t itemDid, std::uint32_t itemNamespace)
            : did{itemDid}, nameSpace{itemNamespace} {}
        void readDataFromBuffer(std::vector<std::uint8_t>& out) {
            std::lock_guard<std::mutex> lock{mutex};
            out = buffer;
        }

        const std::uint64_t did;
        const std::uint32_t nameSpace;
        // Empty until the first successful read; never replaced by an empty value.
        std::vector<std::uint8_t> buffer;
        std::mutex mutex;
    };

    struct ListenerEntry {
        ListenerId id;
        DIDListener listener;
    };

    bool loadVRLKeysMapping();
    void subscribeAndListen();
    void serviceAvailabilityCallback(std::vector<px::com::Handle_type> handles);
    void listendataValuesHash(Proxy& proxy);
    void receivedDataValuesHash(Proxy& proxy);
    // True when the element carries a namespace whose hash differs from the one last seen.
    bool updateHashes(const HashElement& element);
    // Refreshes the namespace's items (every item for kAllNamespaces); true when every one of
    // them was read.
    bool refreshDIDValues(DiagnosticDataNamespace ns);
    // Reads the item and stores its bytes when they differ from the stored ones (changed);
    // false when the read failed.
    bool refreshDIDBuffer(VRLMonitoringItem* item, bool& changed);
    bool readDataFromVRL(std::uint32_t ns, std::uint64_t did, std::vector<std::uint8_t>& out);
    // readDataFromVRL with the call mutex held by the caller.
    bool ReadFromService(std::uint32_t ns, std::uint64_t did, std::vector<std::uint8_t>& out);
    // The bytes of the service's answer; false, `out` untouched, when it holds none.
    static bool TakeResult(
        std::uint32_t ns,
        const zul::services::diagnosticdatadistribution::datatypes::DT_DiagnosticValuesResultType&
            result,
        std::vector<std::uint8_t>& out);
    // 1: newly registered, 2: registered before, 0: not in the mapping. item: the DID's item
    // when it is monitored.
    int registerDIDForBuffering(std::uint64_t did, VRLMonitoringItem*& item);
    void asyncRefreshAndNotifyDIDBuffer(VRLMonitoringItem* item);
    void notifyAllListeners(VRLMonitoringItem* item);
    // Refreshes the items one after the other; the first exception ends it.
    void RefreshAll(const std::vector<VRLMonitoringItem*>& items);

    std::shared_ptr<Proxy> CurrentProxy() const;
    // Ends the released proxy's subscription, which waits for its running receive handler.
    void SetProxy(std::shared_ptr<Proxy> proxy);
    VRLMonitoringItem* FindItem(std::uint64_t did) const;
    // The items of the namespace (every item for kAllNamespaces) in ascending DID order.
    std::vector<VRLMonitoringItem*> ItemsOf(DiagnosticDataNamespace ns) const;
    bool Stopping() const { return m_waits.Stopped(); }
    // Whether hashes of the namespace are followed: a namespace of the mapping, or every one.
    bool Followed(DiagnosticDataNamespace ns) const;

    // The worker: one thread that runs the refreshes of a new service and of newly registered
    // DIDs in order.
    void Post(std::function<void()> task);
    void RunWorker();
    void StopWorker();

    ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_kvs;
    ara::log::Logger& m_logger;

    // Filled by the constructor before any other thread starts, read-only afterwards.
    std::map<std::uint64_t, std::uint32_t> m_keyMapping;
    std::set<std::uint32_t> m_mappedNamespaces;

    // The proxy is replaced by the find handler while reads on other threads use it: each use
    // holds its own copy, taken under this lock.
    mutable std::mutex m_proxyMutex;
    std::shared_ptr<Proxy> m_proxy;
    std::unique_ptr<px::com::Find_service_handle> m_findHandle;

    // Guards the monitored items and the hash table. Items are never removed while the client
    // lives, so a pointer to one stays valid; each guards its buffer itself.
    mutable std::mutex m_stateMutex;
    std::map<std::uint64_t, std::unique_ptr<VRLMonitoringItem>> m_items;
    std::map<std::uint32_t, std::uint64_t> m_hashes;

    // Serialises the service calls, and makes each refresh's comparison and replacement of a
    // buffer part of its call: the bytes stored last are always the newest read.
    std::mutex m_callMutex;
    tools::PeerWaits m_waits;

    // Held for the whole of a notification.
    std::mutex m_listenerMutex;
    std::map<std::uint64_t, std::vector<ListenerEntry>> m_listeners;
    ListenerId m_nextListenerId{0};

    std::mutex m_workMutex;
    std::condition_variable m_workChanged;
    std::deque<std::function<void()>> m_work;
    bool m_workStopped{false};
    std::thread m_worker;
};

}  // namespace tavri::diag::ecudiag_datadistribution
