// The key-value storage's tests: a store directory of each test's own, and what was logged as an
// error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ara/log/capture.h"
#include "support/process.hpp"

namespace tdia::test {

class KeyValueStorageTest : public ::testing::Test {
  protected:
    KeyValueStorageTest() { ::setenv("TDIA_PER_DIR", m_dir.Path().c_str(), 1); }

    void WriteStore(const std::string& name, const std::string& json) {
        m_dir.Write(name + ".json", json);
    }

    std::string ErrorLog() const {
        std::string text;
        for (const auto& message : m_capture.Messages()) {
            if (message.level == ara::log::LogLevel::kError) {
                text += message.Text() + "\n";
            }
        }
        return text;
    }

    tdia::test::TempDir m_dir;
    ara::log::LogCapture m_capture;
};

}  // namespace tdia::test
