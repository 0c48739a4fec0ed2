/*
 * Buffers the bytes of the DIDs that components listen to, reads them from the diagnostic
 * data-distribution service, and calls listeners when those bytes change. The constructor loads
 * the DID-to-namespace mapping, starts one worker thread and starts the service search. The find
 * handler then takes the first instance found, subscribes to its hash field and posts a refresh of
 * every item to the worker. Each hash notification compares a namespace's hash with the last one
 * stored; when it differs, every item of that namespace is read again under m_callMutex, and the
 * listeners of items whose bytes changed are called. m_stateMutex guards items and hashes,
 * m_listenerMutex guards listeners, and the destructor ends waits, stops the search, drops the
 * proxy and joins the worker in that order.
 */
#include "access/datadistribution_proxy_impl.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "access/datadistribution_testing.hpp"
#include "access/guarded_call.hpp"
#include "px/com/exceptions.h"

namespace tavri::diag::ecudiag_datadistribution {

namespace {

using exception_handler::GuardPrefixes;
using exception_handler::RunGuarded;
namespace datatypes = zul::services::diagnosticdatadistribution::datatypes;
using ReturnType = datatypes::DiagnosticValuesResultType_diagReturnType;

// Key in the key-value store whose value is a flat list of namespace and DID pairs, read by
// loadVRLKeysMapping.
const char* const kMappingKey = "VRL_DID_CATEGORY_MAPPING";

// Prefixes that RunGuarded is given for the find handler's call of serviceAvailabilityCallback.
const GuardPrefixes kFindHandler{
    "System Error in Datadistribution_proxy_impl subscribeAndListen: ",
    "Exception in Datadistribution_proxy_impl subscribeAndListen: ",
    "Unhandled exception in Datadistribution_proxy_impl subscribeAndListen: "};
// Prefixes for the hash receive handler's call of receivedDataValuesHash.
const GuardPrefixes kHashHandler{
    "System Error in Datadistribution_proxy_impl listendataValuesHash: ",
    "Exception in Datadistribution_proxy_impl listendataValuesHash: ",
    "Unhandled exception in Datadistribution_proxy_impl listendataValuesHash: "};
// Prefixes for each item's refresh in RefreshAll.
const GuardPrefixes kRefreshAll{
    "System Error in Datadistribution_proxy_impl serviceAvailabilityCallback: ",
    "Exception in Datadistribution_proxy_impl serviceAvailabilityCallback: ",
    "Unhandled exception in Datadistribution_proxy_impl serviceAvailabilityCallback "};
// Prefixes for the first read of a newly registered DID on the worker.
const GuardPrefixes kFirstRead{
    "System Error in Datadistribution_proxy_impl asyncRefreshAndNotifyDIDBuffer: ",
    "Exception in Datadistribution_proxy_impl asyncRefreshAndNotifyDIDBuffer: ",
    "Unhandled exception in Datadistribution_proxy_impl asyncRefreshAndNotifyDIDBuffer: "};

// A function that tests set to run at one point of the client's work; checked without the lock
// while none is set.
template <class... Arguments>
class TestHook {
  public:
    // The flag is stored under the same lock as the function. Passing an empty function clears the
    // hook, and later calls then return at the flag without locking.
    void Set(std::function<void(Arguments...)> hook) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_set.store(static_cast<bool>(hook), std::memory_order_release);
        m_hook = std::move(hook);
    }

    // Copies the function under the lock and calls it outside it, so a hook that blocks does not
    // keep Set waiting and may itself call Set.
    void operator()(Arguments... arguments) const {
        if (!m_set.load(std::memory_order_acquire)) {
            return;
        }
        std::function<void(Arguments...)> hook;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            hook = m_hook;
        }
        // The flag may have been read as set just before Set cleared it; the copy is then empty
        // and nothing runs.
        if (hook) {
            hook(arguments...);
        }
    }

  private:
    // Mirrors whether m_hook holds a function, so an unset hook costs one atomic load.
    std::atomic<bool> m_set{false};
    mutable std::mutex m_mutex;
    std::function<void(Arguments...)> m_hook;
};

// Between a refresh's read and its store.
TestHook<std::uint64_t> g_pauseAfterRead;
// After the refresh of every item for a new instance.
TestHook<> g_afterRefreshAll;
// When a read from the service ends unanswered.
TestHook<std::uint64_t, bool> g_readUnanswered;

// A DID as the log shows it: upper-case hexadecimal, at least four digits.
std::string Hex(std::uint64_t did) {
    // 24 bytes hold "0x", up to 16 hex digits of a 64-bit value and the terminator. For example,
    // 0x1A prints as 0x001A and 0x12345 as 0x12345.
    char text[24];
    std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(did));
    return text;
}

// The names of the service's result codes; a code outside them has none.
const std::map<std::uint32_t, const char*>& ReturnTypeNames() {
    // A function-local static: it is built on the first call and shared by every later one.
    static const std::map<std::uint32_t, const char*> names{
        {0, "DIAG_RESULT_OK"},
        {1, "DIAG_RESULT_ERROR_INIT_NOT_READY"},
        {2, "DIAG_RESULT_WRONG_PARAMETER"},
        {3, "DIAG_RESULT_ERROR_GENERAL"},
    };
    return names;
}

}  // namespace

Datadistribution_proxy_impl::Datadistribution_proxy_impl(
    ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& kvs)
    : m_kvs{kvs}, m_logger{ara::log::CreateLogger("DDDA", "ECU_DIAG DataDistribution proxy")} {
    ara::log::LogVerbose() << "DataDistribution_Proxy: CONSTRUCTOR";
    // The mapping is filled before any thread starts, so later reads of it need no lock. A throw
    // here leaves no thread to join.
    if (!loadVRLKeysMapping()) {
        throw std::runtime_error("DataDistribution_Proxy: Loading VRL keys mapping failed");
    }
    // Started before the search, so a refresh posted by an early find handler has a thread to run
    // on.
    m_worker = std::thread{[this] { RunWorker(); }};
    try {
        subscribeAndListen();
    } catch (...) {
        StopWorker();
        throw;
    }
}

Datadistribution_proxy_impl::~Datadistribution_proxy_impl() {
    ara::log::LogVerbose() << "DataDistribution_Proxy: DESTRUCTOR";
    // A silent service must not hold up the stop: every wait for it ends now, and every later
    // one at once.
    m_waits.Stop();
    // The search stops before the proxy is dropped, so the find handler cannot install a new proxy
    // after SetProxy(nullptr).
    if (m_findHandle) {
        // Returns once no call of the find handler runs.
        Proxy::StopFindService(*m_findHandle);
    }
    // Releasing the proxy unsubscribes its hash field, so no receive handler runs on this object
    // afterwards.
    SetProxy(nullptr);
    // Joined last: queued tasks are dropped, and a running task sees Stopping() or has its wait
    // ended at once, because m_waits was stopped first.
    StopWorker();
}

bool Datadistribution_proxy_impl::loadVRLKeysMapping() {
    std::vector<std::uint64_t> values;
    if (!m_kvs.GetDidKeyValue(kMappingKey, values)) {
        ara::log::LogError() << "DataDistribution_Proxy: loadVRLKeysMapping: "
                                "VRL_DID_CATEGORY_MAPPING was not read from persistence";
        // A missing entry is logged but is not fatal: the client runs with an empty mapping, so
        // every registration returns 0 and every direct read uses namespace 0.
        return true;
    }
    // An odd count leaves a namespace without its DID; the constructor then throws.
    if (values.size() % 2 != 0) {
        ara::log::LogError() << "DataDistribution_Proxy: loadVRLKeysMapping: Persistence "
                                "inconsistency!";
        return false;
    }
    // Pairs of namespace and DID; a DID named again takes its later namespace.
    for (std::size_t index = 0; index < values.size(); index += 2) {
        // Values {5, 0x100, 7, 0x200} give 0x100→5 and 0x200→7; a further pair {9, 0x100} would
        // make 0x100→9. Namespaces are narrowed from 64 to 32 bits.
        m_keyMapping[values[index + 1]] = static_cast<std::uint32_t>(values[index]);
    }
    // These distinct namespaces are the set that Followed checks hash elements against.
    for (const auto& [did, ns] : m_keyMapping) {
        m_mappedNamespaces.insert(ns);
    }
    return true;
}

bool Datadistribution_proxy_impl::Followed(DiagnosticDataNamespace ns) const {
    // With mapping namespaces {5, 7}, elements for 5, 7 or 0xFFFFFFFF are followed, and one for 9
    // is skipped.
    return ns == kAllNamespaces || m_mappedNamespaces.count(ns) != 0;
}

void Datadistribution_proxy_impl::subscribeAndListen() {
    // The handler may run on another thread as soon as the search starts; its work is wrapped in
    // RunGuarded with the find-handler prefixes.
    auto handle = std::make_unique<px::com::Find_service_handle>(Proxy::StartFindService(
        [this](px::com::ServiceHandleContainer handles) {
            RunGuarded(kFindHandler, [&] { serviceAvailabilityCallback(std::move(handles)); });
        },
        qm::com::runtime::Instance_id{"*"}));
    // The old handle, if any, is moved out and destroyed at the end of the function, after the new
    // one is in place.
    auto previous = std::move(m_findHandle);
    m_findHandle = std::move(handle);
}

void Datadistribution_proxy_impl::serviceAvailabilityCallback(
    std::vector<px::com::Handle_type> handles) {
    // An empty list means no instance is present. With m_hashes cleared, every namespace's next
    // hash is compared against the default in updateHashes.
    if (handles.empty()) {
        ara::log::LogVerbose()
            << "DataDistribution_Proxy: DiagDataDistribution - no instance available !";
        SetProxy(nullptr);
        // The hashes belong to the instance that has gone; the next one is read afresh anyway.
        std::lock_guard<std::mutex> lock{m_stateMutex};
        m_hashes.clear();
        return;
    }
    // While a proxy is held, a changed list of instances is ignored; only an empty list releases
    // it.
    if (CurrentProxy()) {
        return;
    }
    ara::log::LogVerbose() << "DataDistribution_Proxy: Subscribing to DiagDataDistribution "
                              "instance!";
    // Only the first handle of the list is used.
    auto proxy = std::make_shared<Proxy>(handles.front());
    // Installed before subscribing, so reads started by the hash handler or by the posted refresh
    // find this proxy.
    SetProxy(proxy);
    // Subscribed before anything is read, so that a hash that changes after a read is always
    // heard of.
    listendataValuesHash(*proxy);
    // Every item known now is read once for the new service; an item registered from now on
    // has its first read queued behind this one. An item registered meanwhile is in both and is
    // read twice; the second read finds the bytes the first one stored, and tells no listener.
    Post([this, items = ItemsOf(kAllNamespaces)] {
        RefreshAll(items);
        // Lets a test know that the full refresh has ended, also when RefreshAll returned early.
        g_afterRefreshAll();
    });
}

void Datadistribution_proxy_impl::listendataValuesHash(Proxy& proxy) {
    ara::log::LogVerbose() << "DataDistribution_Proxy: Subscribing to [dataValuesHash] events.";
    // The handler belongs to this proxy's subscription, which ends before the proxy goes.
    proxy.dataValuesHash.SetReceiveHandler([this, subscribed = &proxy] {
        RunGuarded(kHashHandler, [&] { receivedDataValuesHash(*subscribed); });
    });
    // At most one sample is cached; of several updates between two handler calls, only the newest
    // remains.
    proxy.dataValuesHash.Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
}

void Datadistribution_proxy_impl::receivedDataValuesHash(Proxy& proxy) {
    ara::log::LogInfo()
        << "DataDistribution_Proxy: receivedDataValuesHash: VRL hash update CALLBACK ";
    auto& field = proxy.dataValuesHash;
    // When Update fails, no sample is read and Cleanup is not called.
    if (!field.Update()) {
        ara::log::LogError() << "DataDistribution_Proxy: receivedDataValuesHash: Update Field "
                                "FAILED";
    } else {
        const auto samples = field.GetCachedSamples();
        // Only the front sample's list of hash elements is used.
        if (samples.empty() || samples.front()->empty()) {
            ara::log::LogInfo() << "DataDistribution_Proxy: receivedDataValuesHash: CachedSamples "
                                   "of [dataValuesHash] are empty";
        } else {
            for (const auto& element : *samples.front()) {
                // The service may announce any number of namespaces; only those the mapping
                // names are followed, so no peer can make the hash table grow without bound.
                if (element.name_space.has_value() && !Followed(*element.name_space)) {
                    continue;
                }
                // updateHashes rejects an element without a hash or a namespace, and one whose
                // hash equals the stored one, so the dereferences below always have values.
                if (!updateHashes(element)) {
                    continue;
                }
                // The hash counts as seen only once every item of its namespace has its bytes:
                // after a failed read the same hash reads them again.
                if (refreshDIDValues(*element.name_space)) {
                    // An element for kAllNamespaces refreshes every item, and its hash is stored
                    // under 0xFFFFFFFF. A refresh cut short by Stopping() also leaves the hash
                    // unstored.
                    std::lock_guard<std::mutex> lock{m_stateMutex};
                    m_hashes[*element.name_space] = *element.hashValue;
                }
            }
        }
        // Runs after the refresh, once the cached samples are no longer used.
        field.Cleanup();
    }
    ara::log::LogInfo().Flush();
}

bool Datadistribution_proxy_impl::updateHashes(const HashElement& element) {
    if (!element.hashValue.has_value()) {
        ara::log::LogError() << "DataDistribution_Proxy: updateHashes: invalid hashValue";
        return false;
    }
    if (!element.name_space.has_value()) {
        ara::log::LogError() << "DataDistribution_Proxy: updateHashes: invalid name_space";
        return false;
    }
    const std::uint32_t ns = *element.name_space;
    const std::uint64_t hash = *element.hashValue;
    // A namespace with no stored hash compares as 0. So a first hash of 42 counts as new, while a
    // first hash of 0 counts as the same.
    std::uint64_t seen = 0;
    {
        // Only the lookup is under m_stateMutex; the store happens later, in
        // receivedDataValuesHash, after the refresh.
        std::lock_guard<std::mutex> lock{m_stateMutex};
        const auto stored = m_hashes.find(ns);
        if (stored != m_hashes.end()) {
            seen = stored->second;
        }
    }
    if (seen == hash) {
        ara::log::LogInfo() << "DataDistribution_Proxy: updateHashes: field: the same hash=" << hash
                            << " nm:" << ns;
        return false;
    }
    ara::log::LogInfo() << "DataDistribution_Proxy: updateHashes: field: new hash=" << hash
                        << " nm:" << ns;
    return true;
}

bool Datadistribution_proxy_impl::refreshDIDValues(DiagnosticDataNamespace ns) {
    bool everyItemRead = true;
    for (auto* item : ItemsOf(ns)) {
        // Checked before each item, so destruction ends the loop at once; the namespace then
        // counts as not fully read and its hash is not stored.
        if (Stopping()) {
            return false;
        }
        bool changed = false;
        // A failed item does not stop the loop: the rest are still read, but the result becomes
        // false.
        if (!refreshDIDBuffer(item, changed)) {
            everyItemRead = false;
        } else if (changed) {
            notifyAllListeners(item);
        }
    }
    return everyItemRead;
}

void Datadistribution_proxy_impl::RefreshAll(const std::vector<VRLMonitoringItem*>& items) {
    for (auto* item : items) {
        if (Stopping()) {
            return;
        }
        // A failed read does not end this loop. Only an exception, which RunGuarded reports as
        // false, ends it.
        const bool done = RunGuarded(kRefreshAll, [&] {
            bool changed = false;
            if (refreshDIDBuffer(item, changed) && changed) {
                notifyAllListeners(item);
            }
        });
        if (!done) {
            return;
        }
    }
}

bool Datadistribution_proxy_impl::refreshDIDBuffer(VRLMonitoringItem* item, bool& changed) {
    if (item == nullptr) {
        ara::log::LogError() << "DataDistribution_Proxy: refreshDIDInBuffer: NULL pointer!";
        return false;
    }
    ara::log::LogInfo() << "DataDistribution_Proxy: refreshDIDInBuffer: refreshing DID:"
                        << Hex(item->did);
    // Overlapping refreshes of one item (hash handler, worker) take their turns here, so each
    // compares with what the one before stored and the last one stores the newest bytes.
    std::lock_guard<std::mutex> call{m_callMutex};
    std::vector<std::uint8_t> fresh;
    // Read under m_callMutex, which serialises every service call, including those from
    // readDataFromVRL.
    if (!ReadFromService(item->nameSpace, item->did, fresh)) {
        ara::log::LogWarn() << "DataDistribution_Proxy: refreshDIDInBuffer: refreshing DID:"
                            << Hex(item->did) << "FAILED";
        return false;
    }
    // The test hook runs with m_callMutex held but before the item's lock, so a test can hold a
    // refresh between its read and its store.
    g_pauseAfterRead(item->did);
    // The item lock is nested inside the call lock. readDataFromBuffer takes only the item lock,
    // so buffer readers never wait for a service call.
    std::lock_guard<std::mutex> lock{item->mutex};
    // Stored {1,2} and fresh {1,2} leave changed false, and nothing is notified; fresh {1,3}
    // replaces the buffer. TakeResult rejects empty answers, so a stored buffer never becomes
    // empty again.
    changed = item->buffer != fresh;
    if (changed) {
        item->buffer = std::move(fresh);
    }
    return true;
}

bool Datadistribution_proxy_impl::readDataFromVRL(std::uint32_t ns, std::uint64_t did,
                                                  std::vector<std::uint8_t>& out) {
    // Direct reads of unmonitored DIDs share the call mutex, so they wait behind any refresh in
    // progress.
    std::lock_guard<std::mutex> call{m_callMutex};
    return ReadFromService(ns, did, out);
}

bool Datadistribution_proxy_impl::ReadFromService(std::uint32_t ns, std::uint64_t did,
                                                  std::vector<std::uint8_t>& out) {
    const auto notAvailable = [] {
        ara::log::LogWarn()
            << "DataDistribution_Proxy: readDataFromVRL: Datadistribution_proxy not available!";
        return false;
    };
    // This copy of the shared pointer keeps the proxy alive for the whole call, even if SetProxy
    // replaces it meanwhile.
    const auto proxy = CurrentProxy();
    if (!proxy) {
        return notAvailable();
    }
    datatypes::DT_ListOfIds ids;
    // One DID per request.
    ids.ids = {did};
    // The instance may go at any time, also after the proxy was taken: the call or its answer
    // then says it is not available, as a missing proxy does.
    try {
        auto future = proxy->getDiagnosticDataValues(ns, ids);
        const auto waited = m_waits.Wait(future, kReadBound);
        if (waited != tools::PeerWaitResult::kAnswered) {
            // Not answered within the bound, or the client is being destroyed: a failed read.
            g_readUnanswered(did, waited == tools::PeerWaitResult::kStopped);
            return false;
        }
        // get() is reached only after the answer has arrived. Exceptions other than
        // Service_not_available_exception propagate to the caller.
        return TakeResult(ns, future.get().dataElement1, out);
    } catch (const px::com::Service_not_available_exception&) {
        return notAvailable();
    }
}

bool Datadistribution_proxy_impl::TakeResult(
    std::uint32_t ns,
    const zul::services::diagnosticdatadistribution::datatypes::DT_DiagnosticValuesResultType&
        result,
    std::vector<std::uint8_t>& out) {
    // Any code other than OK fails the read; the code's name is used only for the log.
    if (result.diagReturnType != ReturnType::DIAG_RESULT_OK) {
        auto warning = ara::log::LogWarn();
        warning << "DataDistribution_Proxy: readDataFromVRL: ERROR response from VRL:";
        // A code without a name throws here: the warning goes out with its text alone.
        warning << ReturnTypeNames().at(static_cast<std::uint32_t>(result.diagReturnType));
        return false;
    }
    // An OK answer with no bytes also fails, which keeps buffers from being emptied.
    if (result.diagnosticData.empty()) {
        ara::log::LogError()
            << "DataDistribution_Proxy: readDataFromVRL: ERROR received diagnosticData is empty";
        return false;
    }
    // Only the first byte is logged.
    ara::log::LogDebug() << "DataDistribution_Proxy: readDataFromVRL: Result n:" << ns
                         << ": hashvalue = " << result.hashvalue
                         << " :diagnosticData = " << result.diagnosticData.front();
    // The whole vector is copied, and `out` is written only on success.
    out = result.diagnosticData;
    return true;
}

bool Datadistribution_proxy_impl::readData(std::uint64_t did, std::vector<std::uint8_t>& out) {
    // A monitored DID is served from its buffer without any service call, even while no instance
    // is present.
    if (auto* item = FindItem(did)) {
        ara::log::LogDebug() << "DataDistribution_Proxy: readData: reading DID " << Hex(did)
                             << " from buffer";
        std::vector<std::uint8_t> bytes;
        item->readDataFromBuffer(bytes);
        // An empty buffer means no read of this DID has succeeded yet, since a read never stores
        // empty bytes.
        if (bytes.empty()) {
            ara::log::LogWarn() << "DataDistribution_Proxy: readData: read DID " << Hex(did)
                                << " FAILED or data not ready yet.";
            return false;
        }
        out = std::move(bytes);
        return true;
    }
    ara::log::LogDebug() << "DataDistribution_Proxy: readData: reading DID " << Hex(did)
                         << " from VRL";
    // An unmonitored DID is read directly; one that is not in the mapping is requested in
    // namespace 0.
    return readDataFromVRL(getNamespaceForDID(did), did, out);
}

std::uint32_t Datadistribution_proxy_impl::getNamespaceForDID(std::uint64_t did) const {
    const auto mapped = m_keyMapping.find(did);
    return mapped == m_keyMapping.end() ? 0 : mapped->second;
}

int Datadistribution_proxy_impl::registerDIDForBuffering(std::uint64_t did,
                                                         VRLMonitoringItem*& item) {
    const auto mapped = m_keyMapping.find(did);
    // A DID absent from the mapping is never monitored, and `item` is left as it was.
    if (mapped == m_keyMapping.end()) {
        ara::log::LogWarn()
            << "DataDistribution_Proxy: registerDIDForBuffering: item doesn't exist in VRL! "
            << Hex(did);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock{m_stateMutex};
        // operator[] creates an empty slot on first use, which is filled at once under the same
        // lock. So two racing registrations of one DID give one item: the first returns 1, the
        // other 2.
        auto& slot = m_items[did];
        if (!slot) {
            slot = std::make_unique<VRLMonitoringItem>(did, mapped->second);
            item = slot.get();
        } else {
            item = slot.get();
            ara::log::LogWarn()
                << "DataDistribution_Proxy: registerDIDForBuffering: item currently registered! "
                << Hex(did);
            return 2;
        }
    }
    ara::log::LogInfo() << "DataDistribution_Proxy: registerDIDForBuffering: new DID registered: "
                        << Hex(did);
    return 1;
}

bool Datadistribution_proxy_impl::addListenerForDIDUpdate(std::uint64_t did,
                                                          const DIDListener& listener) {
    // The id is discarded, so a listener added this way cannot be removed later.
    ListenerId id = 0;
    return addListenerForDIDUpdate(did, listener, id);
}

bool Datadistribution_proxy_impl::addListenerForDIDUpdate(std::uint64_t did,
                                                          const DIDListener& listener,
                                                          ListenerId& id) {
    if (!listener) {
        ara::log::LogError()
            << "DataDistribution_Proxy: addListenerForDIDUpdate: Handler cant be empty!";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock{m_listenerMutex};
        // Ids start at 1 and increase by one, so 0 never names a listener.
        id = ++m_nextListenerId;
        // Stored before the DID is registered, so the first refresh of a new item already finds
        // this listener.
        m_listeners[did].push_back(ListenerEntry{id, listener});
    }
    ara::log::LogInfo() << "DataDistribution_Proxy::addListenerForDIDUpdate: New listener added "
                           "for DID:"
                        << Hex(did);
    VRLMonitoringItem* item = nullptr;
    switch (registerDIDForBuffering(did, item)) {
        case 1:
            // The first value reaches every listener of the DID from the worker.
            Post([this, item] { asyncRefreshAndNotifyDIDBuffer(item); });
            return true;
        // Already monitored: only the new listener gets the buffered bytes, at once, on the
        // caller's thread. If nothing has been read yet, it is called only on a later change.
        case 2: {
            std::vector<std::uint8_t> bytes;
            if (readData(did, bytes)) {
                ara::log::LogDebug() << "DataDistribution_Proxy::addListenerForDIDUpdate: "
                                        "starting callback after registration";
                listener(did, bytes);
            }
            return true;
        }
        default:
            return false;
    }
}

void Datadistribution_proxy_impl::removeListenerForDIDUpdate(std::uint64_t did, ListenerId id) {
    // A notification holds this lock from start to end: once it is ours, none runs.
    std::lock_guard<std::mutex> lock{m_listenerMutex};
    const auto entry = m_listeners.find(did);
    if (entry == m_listeners.end()) {
        return;
    }
    auto& entries = entry->second;
    // Only the first entry with this id is removed; an unknown id changes nothing.
    for (auto listener = entries.begin(); listener != entries.end(); ++listener) {
        if (listener->id == id) {
            entries.erase(listener);
            break;
        }
    }
    // Once a DID has no listeners, its entry is erased, and notifyAllListeners then logs the DID
    // as not registered.
    if (entries.empty()) {
        m_listeners.erase(entry);
    }
}

void Datadistribution_proxy_impl::asyncRefreshAndNotifyDIDBuffer(VRLMonitoringItem* item) {
    // Runs on the worker. A failed read leaves the buffer empty and notifies no one; a later
    // refresh of the namespace reads the DID again.
    RunGuarded(kFirstRead, [&] {
        ara::log::LogInfo() << "DataDistribution_Proxy: asyncRefreshAndNotifyDIDBuffer: "
                               "refreshing DID:"
                            << Hex(item->did) << " in name_space:" << item->nameSpace;
        bool changed = false;
        if (refreshDIDBuffer(item, changed) && changed) {
            notifyAllListeners(item);
        }
    });
}

void Datadistribution_proxy_impl::notifyAllListeners(VRLMonitoringItem* item) {
    // Holding this lock across every call is what lets removeListenerForDIDUpdate wait for a
    // running listener.
    std::lock_guard<std::mutex> lock{m_listenerMutex};
    const auto entry = m_listeners.find(item->did);
    if (entry == m_listeners.end()) {
        ara::log::LogWarn() << "DataDistribution_Proxy::notifyAllListeners: not registered DID: "
                            << Hex(item->did);
        return;
    }
    ara::log::LogInfo() << "DataDistribution_Proxy::notifyAllListeners: DID:" << Hex(item->did)
                        << " count:" << static_cast<std::uint64_t>(entry->second.size());
    for (const auto& listener : entry->second) {
        // Each listener gets its own copy, as the buffer is at that moment.
        std::vector<std::uint8_t> copy;
        // Copied for each listener, so a listener that changes its vector does not affect the next
        // one.
        item->readDataFromBuffer(copy);
        listener.listener(item->did, copy);
    }
}

std::shared_ptr<Datadistribution_proxy_impl::Proxy> Datadistribution_proxy_impl::CurrentProxy()
    const {
    std::lock_guard<std::mutex> lock{m_proxyMutex};
    // Returns a copy, so the caller's use does not depend on later SetProxy calls.
    return m_proxy;
}

void Datadistribution_proxy_impl::SetProxy(std::shared_ptr<Proxy> proxy) {
    std::shared_ptr<Proxy> released;
    {
        std::lock_guard<std::mutex> lock{m_proxyMutex};
        // Only the swap is under the lock. Unsubscribe waits for a running receive handler, and
        // that handler's reads take m_proxyMutex through CurrentProxy.
        released = std::exchange(m_proxy, std::move(proxy));
    }
    if (released) {
        released->dataValuesHash.Unsubscribe();
    }
}

Datadistribution_proxy_impl::VRLMonitoringItem* Datadistribution_proxy_impl::FindItem(
    std::uint64_t did) const {
    std::lock_guard<std::mutex> lock{m_stateMutex};
    const auto item = m_items.find(did);
    return item == m_items.end() ? nullptr : item->second.get();
}

std::vector<Datadistribution_proxy_impl::VRLMonitoringItem*> Datadistribution_proxy_impl::ItemsOf(
    DiagnosticDataNamespace ns) const {
    std::vector<VRLMonitoringItem*> items;
    std::lock_guard<std::mutex> lock{m_stateMutex};
    // m_items is a std::map, so the result is in ascending DID order. The pointers are taken under
    // the lock and used after it.
    for (const auto& [did, item] : m_items) {
        if (ns == kAllNamespaces || item->nameSpace == ns) {
            items.push_back(item.get());
        }
    }
    return items;
}

void Datadistribution_proxy_impl::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock{m_workMutex};
        // After StopWorker, a posted task is dropped without running.
        if (m_workStopped) {
            return;
        }
        m_work.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken worker can take the lock at once.
    m_workChanged.notify_one();
}

void Datadistribution_proxy_impl::RunWorker() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock{m_workMutex};
            // Wakes on a task or on stop; stop wins even when tasks are queued.
            m_workChanged.wait(lock, [this] { return m_workStopped || !m_work.empty(); });
            if (m_workStopped) {
                return;
            }
            // Moved out under the lock and run outside it, so Post is not blocked while a refresh
            // runs.
            task = std::move(m_work.front());
            m_work.pop_front();
        }
        // Tasks run one after another in posting order, so a new item's first read runs after any
        // full refresh posted before it.
        task();
    }
}

void Datadistribution_proxy_impl::StopWorker() {
    {
        std::lock_guard<std::mutex> lock{m_workMutex};
        m_workStopped = true;
        // Queued tasks are discarded, not run.
        m_work.clear();
    }
    m_workChanged.notify_one();
    // Called from the destructor and from a failing constructor. joinable is false once the thread
    // has been joined.
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

namespace testing {

// Installs the hook run between a refresh's read and its store; an empty function disables it.
void SetPauseAfterRead(std::function<void(std::uint64_t did)> pause) {
    g_pauseAfterRead.Set(std::move(pause));
}

// Installs the hook run after each full refresh for a new instance.
void SetAfterRefreshAll(std::function<void()> done) {
    g_afterRefreshAll.Set(std::move(done));
}

// Installs the hook run when a read ends unanswered; `stopped` tells whether destruction ended the
// wait.
void SetReadUnanswered(std::function<void(std::uint64_t did, bool stopped)> unanswered) {
    g_readUnanswered.Set(std::move(unanswered));
}

}  // namespace testing

}  // namespace tavri::diag::ecudiag_datadistribution
