// A played service's silent method: its calls stay unanswered, at most 256 of them, so that a
// caller that keeps calling cannot grow the player without bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "peer/scenario.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"

namespace {

using namespace std::chrono_literals;
using tdia::peer::Catalog;
using tdia::peer::Json;

TEST(DescribedServiceTest, SilentMethodHoldsAtMost256CallsAndFailsThemWhenWithdrawn) {
    px::com::runtime::Component_singleton runtime{false, ""};
    const Catalog& catalog = Catalog::Generated();
    const auto& interface = *catalog.Find("tdia::peer::ScenarioPlayer");
    tdia::peer::DescribedService service{
        catalog, interface, "7", Json::parse(R"({"methods": {"Change": {"silent": true}}})")};

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t calls = 0;
    std::vector<std::uint8_t> replies;  // the reply codes, in the order they came
    service.OnCall([&](const tdia::peer::MethodInfo&, const Json&) {
        std::lock_guard<std::mutex> lock{mutex};
        ++calls;
        changed.notify_all();
    });
    service.Offer();

    const auto offers = px::com::binding::Find("tdia::peer::ScenarioPlayer", "7");
    ASSERT_EQ(offers.size(), 1U);
    const auto port = px::com::binding::ClientPort::Create(offers.front().endpoint, 0x10000);
    // Change("a", "b", "c"): three texts, each behind its length.
    const std::vector<std::uint8_t> request{0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b', 0, 0, 0, 1, 'c'};
    const auto call = [&] {
        port->Call(0, request, [&](std::uint8_t code, const std::uint8_t*, std::size_t) {
            std::lock_guard<std::mutex> lock{mutex};
            replies.push_back(code);
            changed.notify_all();
        });
    };
    // The service tells of a call after it has held it, and after it has answered the call it
    // let go for it.
    const auto received = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock{mutex};
        return changed.wait_for(lock, 30s, [&] { return calls == count; });
    };

    for (int index = 0; index < 256; ++index) {
        call();
    }
    ASSERT_TRUE(received(256));
    {
        std::lock_guard<std::mutex> lock{mutex};
        EXPECT_TRUE(replies.empty());
    }
    call();
    ASSERT_TRUE(received(257));
    {
        std::lock_guard<std::mutex> lock{mutex};
        EXPECT_EQ(replies, std::vector<std::uint8_t>{0x80});  // one held call failed
    }

    service.Withdraw();
    std::unique_lock<std::mutex> lock{mutex};
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return replies.size() == 257; }));
    EXPECT_EQ(std::count(replies.begin(), replies.end(), 0x00), 0);
}

}  // namespace
