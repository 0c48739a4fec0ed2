// Data identifier 0xF17C read by many callers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "identification_string_fixture.hpp"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"

namespace {

using tdia::test::Counting;
namespace reply_code = px::com::someip::reply_code;
using namespace tdia::test::identification_string;

// Eight threads each make 50 raw Reads over one handle, 400 in all. Each reply must be kOk and
// carry the whole four-field answer for the 23-byte file.
TEST_F(IdentificationStringTest, ConcurrentReadsEachAnswerTheWholeFile) {
    WriteFile(Counting(0x30, 23));
    const auto expected = Fields(Counting(0x30, 23));
    const auto handle = tdia::test::FindOne<Interface>();
    // Atomic because all eight threads count into it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 8; ++reader) {
        readers.emplace_back([&] {
            for (int read = 0; read < 50; ++read) {
                const auto reply =
                    tdia::test::CallRaw(handle, Interface::description_word,
                                        Interface::Read::method_id, tdia::test::MetaOnlyRequest());
                if (reply.code != reply_code::kOk || reply.payload != expected) {
                    ++wrong;
                }
            }
        });
    }
    // Every thread is joined before the count is read, so all 400 results are in, and handle and
    // expected, captured by reference, outlive the threads.
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
