// The identifier of a service instance: a text; "*" finds any instance.
#pragma once

#include <string>
#include <utility>

namespace qm::com::runtime {

class Instance_id {
  public:
    explicit Instance_id(std::string id) : m_id{std::move(id)} {}
    explicit Instance_id(const char* id) : m_id{id} {}

    const std::string& to_string() const noexcept { return m_id; }
    bool is_any() const noexcept { return m_id == "*"; }

    friend bool operator==(const Instance_id& a, const Instance_id& b) { return a.m_id == b.m_id; }
    friend bool operator!=(const Instance_id& a, const Instance_id& b) { return a.m_id != b.m_id; }
    friend bool operator<(const Instance_id& a, const Instance_id& b) { return a.m_id < b.m_id; }

  private:
    std::string m_id;
};

}  // namespace qm::com::runtime
