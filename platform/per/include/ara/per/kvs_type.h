// A value of the key-value store (ara::per): a number, boolean, string, binary data or an array
// of further values, each of which may carry a key of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ara::per {

class KvsType {
  public:
    // Type codes as GetType reports them.
    enum Type : std::int32_t {
        kNotSet = 0,
        kBool = 1,
        kSInt64 = 2,
        kUInt64 = 3,
        kFloat64 = 4,
        kString = 5,
        kArray = 11,
        kBinary = 12,
    };

    // Status codes as GetStatus reports them: only kSuccess means the value was found and read.
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotFound = 1;

    // A value that holds nothing; its status is kNotFound.
    KvsType();
    explicit KvsType(bool value);
    explicit KvsType(std::int64_t value);
    explicit KvsType(std::int32_t value) : KvsType(static_cast<std::int64_t>(value)) {}
    explicit KvsType(std::uint64_t value);
    explicit KvsType(std::uint32_t value) : KvsType(static_cast<std::uint64_t>(value)) {}
    explicit KvsType(double value);
    explicit KvsType(std::string value);
    explicit KvsType(const char* value) : KvsType(std::string{value}) {}

    static KvsType Binary(std::vector<std::uint8_t> bytes);
    static KvsType Array(std::vector<KvsType> items);

    std::int32_t GetStatus() const noexcept { return m_status; }
    Type GetType() const noexcept;
    bool IsArray() const noexcept { return GetType() == kArray; }

    const std::string& GetKey() const noexcept { return m_key; }
    void SetKey(std::string key) { m_key = std::move(key); }

    // Conversions; a value of another kind gives false, 0, an empty string or no bytes.
    bool GetBool() const noexcept;
    std::int64_t GetSInt64() const noexcept;
    std::uint64_t GetUInt64() const noexcept;
    double GetFloat64() const noexcept;
    std::string GetString() const;
    std::vector<std::uint8_t> GetBinaryArray() const;

    // Iteration over the items of an array value; a value that is not an array has no items.
    std::size_t GetNumberOfArrayItems() const noexcept;
    void ResetArrayItemGetter() noexcept { m_nextItem = 0; }
    // The next item, or a value with status kNotFound after the last one.
    KvsType GetNextArrayItem();
    void AddArrayItem(KvsType item);

  private:
    using Bytes = std::vector<std::uint8_t>;
    using Items = std::vector<KvsType>;
    // Bulk data is shared between copies and copied only when one of them changes it.
    using Value =
        std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                     std::shared_ptr<const Bytes>, std::shared_ptr<const Items>>;

    explicit KvsType(Value value);

    Value m_value;
    std::string m_key;
    std::int32_t m_status{kNotFound};
    std::size_t m_nextItem{0};
};

}  // namespace ara::per
