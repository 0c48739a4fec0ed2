/*
 * Calls service methods without a generated proxy: one call goes through a client port built from
 * the handle's endpoint and waits a bounded time for its reply, several callers repeat their calls
 * in parallel while a background action keeps running, and a request payload carrying only an
 * empty metadata map is built for such calls.
 */
#include "support/com_support.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include "px/com/binding/binding.h"
#include "px/com/someip/serialization.h"

namespace tdia::test {

RawReply CallRaw(const px::com::Handle_type& handle, std::uint32_t descriptionWord,
                 std::uint16_t methodId, const std::vector<std::uint8_t>& payload,
                 std::chrono::milliseconds timeout) {
    auto port = px::com::binding::ClientPort::Create(handle.Endpoint(), descriptionWord);
    // The callback holds its own reference to the promise, so a reply that comes after the
    // time-out has thrown still finds the promise alive.
    auto reply = std::make_shared<std::promise<RawReply>>();
    auto future = reply->get_future();
    port->Call(methodId, payload,
               [reply](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
                   reply->set_value(RawReply{code, std::vector<std::uint8_t>(data, data + size)});
               });
    if (future.wait_for(timeout) != std::future_status::ready) {
        throw std::runtime_error("no reply within the time-out");
    }
    return future.get();
}

// Each call runs times times on its own thread; meanwhile runs again and again, with a growing
// pass number, until every caller has finished. Replies come back grouped by caller, in the order
// of calls.
std::vector<RawReply> CallInParallel(const std::vector<std::function<RawReply()>>& calls, int times,
                                     const std::function<void(std::uint32_t pass)>& meanwhile) {
    std::atomic<bool> calling{true};
    std::thread background{[&] {
        for (std::uint32_t pass = 0; calling; ++pass) {
            meanwhile(pass);
        }
    }};
    std::vector<std::future<std::vector<RawReply>>> callers;
    for (const auto& call : calls) {
        callers.push_back(std::async(std::launch::async, [&call, times] {
            std::vector<RawReply> replies;
            for (int made = 0; made < times; ++made) {
                replies.push_back(call());
            }
            return replies;
        }));
    }
    // A caller that failed fails the test after the background thread has ended, not through
    // std::terminate for a thread left running.
    std::vector<RawReply> replies;
    // Only the last failing caller's exception is kept and rethrown.
    std::exception_ptr failure;
    for (auto& caller : callers) {
        try {
            const auto mine = caller.get();
            replies.insert(replies.end(), mine.begin(), mine.end());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Cleared only after every caller has been waited for, so the background action runs for the
    // whole of the calls.
    calling = false;
    background.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return replies;
}

std::vector<std::uint8_t> MetaOnlyRequest() {
    return px::com::someip::serialization::encode(std::map<std::string, std::string>{});
}

}  // namespace tdia::test
