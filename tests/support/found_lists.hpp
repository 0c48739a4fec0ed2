// What searches of the communication runtime report, as tests compare it: the instance names of
// a list of handles, and the lists a find handler has received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "px/com/types.h"

namespace tdia::test {

// The instance names of the handles, in their order.
inline std::vector<std::string> InstanceNames(const px::com::ServiceHandleContainer& handles) {
    std::vector<std::string> names;
    for (const auto& handle : handles) {
        names.push_back(handle.GetInstanceId().to_string());
    }
    return names;
}

// Collects the lists a find handler receives.
class FoundLists {
  public:
    void Add(const px::com::ServiceHandleContainer& handles) {
        auto names = InstanceNames(handles);
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_lists.push_back(std::move(names));
        }
        m_cv.notify_all();
    }
    // Waits until the latest list is this one.
    bool WaitLatest(const std::vector<std::string>& expected) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cv.wait_for(lock, std::chrono::seconds{10},
                             [&] { return !m_lists.empty() && m_lists.back() == expected; });
    }
    std::vector<std::vector<std::string>> All() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_lists;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::vector<std::string>> m_lists;
};

}  // namespace tdia::test
