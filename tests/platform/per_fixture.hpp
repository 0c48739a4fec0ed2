// The key-value storage's tests: a store directory of each test's own, and what was logged as an
// error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ara/log/capture.h"
#include "ara/per/key_value_storage.h"
#include "support/process.hpp"

namespace tdia::test {

class KeyValueStorageTest : public ::testing::Test {
  protected:
    KeyValueStorageTest() { ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1); }

    void WriteStore(const std::string& name, const std::string& json) {
        m_dir.Write(name + ".json", json);
    }

    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> lines;
        for (const auto& message : m_capture.Messages()) {
            if (message.level == ara::log::LogLevel::kError) {
                lines.push_back(message.Text());
            }
        }
        return lines;
    }

    std::string ErrorLog() const {
        std::string text;
        for (const auto& line : ErrorLines()) {
            text += line + "\n";
        }
        return text;
    }

    // Opens the store on a thread of its own, so that a store file that makes opening wait (a
    // FIFO without a writer) fails the test instead of hanging it; the FIFO then gets a writer
    // that goes at once, which ends the wait.
    std::unique_ptr<ara::per::KeyValueStorage> OpenWithABound(const std::string& database) {
        std::promise<std::unique_ptr<ara::per::KeyValueStorage>> opened;
        auto result = opened.get_future();
        std::thread opener{[&] {
            try {
                opened.set_value(std::make_unique<ara::per::KeyValueStorage>(database));
            } catch (...) {
                opened.set_exception(std::current_exception());
            }
        }};
        if (result.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
            ADD_FAILURE() << "opening the store waits";
            const int writer = ::open((m_dir.Path() + "/" + database + ".json").c_str(),
                                      O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        opener.join();
        return result.get();
    }

    tdia::test::TempDir m_dir;
    ara::log::LogCapture m_capture;
};

}  // namespace tdia::test
