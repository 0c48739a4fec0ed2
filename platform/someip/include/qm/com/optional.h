// The binding's optional value: a presence flag and a value. Reading an absent value throws
// qm::com::bad_optional_access.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace qm::com {

class bad_optional_access : public std::bad_optional_access {
  public:
    const char* what() const noexcept override { return "qm::com::bad_optional_access"; }
};

template <class T>
class optional : public std::optional<T> {
  public:
    using std::optional<T>::optional;

    // Copy and move go member by member with the presence flag: an absent source leaves the
    // target absent.
    optional() = default;
    optional(const optional&) = default;
    optional(optional&&) = default;
    optional& operator=(const optional&) = default;
    optional& operator=(optional&&) = default;

    // Assigning a value makes the optional present. Declared here rather than taken from
    // std::optional: beside this class's own copy and move, std::optional's would make
    // `member = 1U` and `member = {}` ambiguous.
    template <class U, class = std::enable_if_t<
                           !std::is_base_of_v<std::optional<T>, std::decay_t<U>> &&
                           std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>>>
    optional& operator=(U&& value) {
        if (this->has_value()) {
            **this = std::forward<U>(value);
        } else {
            this->emplace(std::forward<U>(value));
        }
        return *this;
    }
    optional& operator=(std::nullopt_t) noexcept {
        this->reset();
        return *this;
    }

    T& value() & {
        Check();
        return **this;
    }
    const T& value() const& {
        Check();
        return **this;
    }
    T&& value() && {
        Check();
        return std::move(**this);
    }

  private:
    void Check() const {
        if (!this->has_value()) {
            throw bad_optional_access{};
        }
    }
};

template <class T>
bool operator==(const optional<T>& a, const optional<T>& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
}
template <class T>
bool operator!=(const optional<T>& a, const optional<T>& b) {
    return !(a == b);
}

}  // namespace qm::com
