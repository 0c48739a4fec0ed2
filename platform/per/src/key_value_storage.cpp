#include "ara/per/key_value_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "ara/log/logging.h"

namespace ara::per {

namespace {

constexpr const char* kDirectorySetting = "TDIA_PER_DIR";
constexpr const char* kDefaultDirectory = "/var/lib/tdia/per";
constexpr const char* kBinaryMember = "$binary";

using Values = std::unordered_map<std::string, KvsType>;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hexadecimal digits in pairs; blanks between pairs are allowed. A fault is described without
// the text: the value may be a secret.
std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text, std::string& fault) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (const char c : text) {
        if (c == ' ' && high < 0) {
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            fault = "binary data is not hexadecimal";
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        fault = "binary data has an odd number of hexadecimal digits";
        return std::nullopt;
    }
    return bytes;
}

// Deeper nesting than any store needs is refused rather than followed.
constexpr std::size_t kMaxDepth = 32;

// A key as a log line shows it: a key of any length must not make the line long.
std::string KeyForLog(const std::string& key) {
    constexpr std::size_t kShown = 64;
    if (key.size() <= kShown) {
        return key;
    }
    return key.substr(0, kShown) + "... (" + std::to_string(key.size()) + " bytes)";
}

// The parser's description of a syntax error without the text it last read, which may be (part
// of) a secret value and may be as long as the file.
std::string SyntaxFault(const nlohmann::detail::exception& error) {
    std::string text = error.what();
    const auto lastRead = text.find("; last read:");
    if (lastRead != std::string::npos) {
        text.erase(lastRead);
    }
    return text;
}

// Builds the values of a store while the parser reads the file, in one pass: each object keeps
// its members in file order and finds a repeated member through an index, so that the time taken
// grows with the size of the file and nothing else. A repeated key keeps its first place and its
// last value.
class StoreBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    struct SkippedKey {
        std::string key;
        std::string fault;
    };

    // After a successful parse: the keys and their values, and the keys skipped for a bad value.
    Values values;
    std::vector<SkippedKey> skipped;
    // After a failed parse: why.
    std::string fault;

    bool null() override {
        return Fault("a value must be a string, number, boolean, array or object");
    }
    bool boolean(bool value) override { return Scalar(KvsType{value}); }
    bool number_integer(number_integer_t value) override {
        return Scalar(KvsType{static_cast<std::int64_t>(value)});
    }
    bool number_unsigned(number_unsigned_t value) override {
        return Scalar(KvsType{static_cast<std::uint64_t>(value)});
    }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return Scalar(KvsType{static_cast<double>(value)});
    }
    bool string(string_t& value) override { return Scalar(KvsType{std::move(value)}); }
    bool binary(binary_t& /*value*/) override {
        return Fault("a value must be a string, number, boolean, array or object");
    }

    bool start_object(std::size_t /*elements*/) override {
        if (!m_inStore) {
            m_inStore = true;
            return true;
        }
        return Open(true);
    }
    bool key(string_t& name) override {
        if (m_open.empty()) {
            m_member = std::move(name);
            m_memberFault.reset();
        } else if (m_ignoredDepth == 0) {
            m_open.back().key = std::move(name);
        }
        return true;
    }
    bool end_object() override {
        if (m_open.empty() && m_ignoredDepth == 0) {
            return true;  // the end of the store
        }
        return Close();
    }
    bool start_array(std::size_t /*elements*/) override { return Open(false); }
    bool end_array() override { return Close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                     const nlohmann::detail::exception& error) override {
        fault = "is not valid JSON: " + SyntaxFault(error);
        return false;
    }

  private:
    struct Container {
        bool object;
        std::vector<KvsType> items;
        std::unordered_map<std::string, std::size_t> positions;  // objects: member to item
        std::string key;                                         // objects: the member now read
    };

    bool NotAStore() {
        fault = "must hold one JSON object of keys and values";
        return false;
    }

    bool Scalar(KvsType value) {
        if (!m_inStore) {
            return NotAStore();
        }
        if (m_ignoredDepth > 0) {
            return true;
        }
        if (m_open.size() > kMaxDepth) {
            return Fault("values are nested too deeply");
        }
        Place(std::move(value));
        return true;
    }

    bool Open(bool object) {
        if (!m_inStore) {
            return NotAStore();
        }
        // Below a fault, or too deep, only the nesting is followed until the member ends.
        if (m_ignoredDepth > 0 || m_memberFault || m_open.size() > kMaxDepth) {
            if (m_open.size() > kMaxDepth) {
                SetFault("values are nested too deeply");
            }
            ++m_ignoredDepth;
            return true;
        }
        m_open.push_back(Container{object, {}, {}, {}});
        return true;
    }

    bool Close() {
        if (m_ignoredDepth > 0) {
            --m_ignoredDepth;
            return true;
        }
        Container closed = std::move(m_open.back());
        m_open.pop_back();
        if (m_memberFault) {
            Place(KvsType{});
        } else if (!closed.object) {
            Place(KvsType::Array(std::move(closed.items)));
        } else if (closed.items.size() == 1 && closed.items.front().GetKey() == kBinaryMember) {
            Place(BinaryValue(closed.items.front()));
        } else {
            Place(KvsType::Array(std::move(closed.items)));
        }
        return true;
    }

    KvsType BinaryValue(const KvsType& member) {
        if (member.GetType() != KvsType::kString) {
            SetFault("\"$binary\" must hold a string of hexadecimal digits");
            return KvsType{};
        }
        std::string hexFault;
        auto bytes = ParseHex(member.GetString(), hexFault);
        if (!bytes) {
            SetFault(hexFault);
            return KvsType{};
        }
        return KvsType::Binary(std::move(*bytes));
    }

    // A value is complete: it goes into the container it belongs to, or ends the store's member.
    void Place(KvsType value) {
        if (m_open.empty()) {
            EndMember(std::move(value));
            return;
        }
        if (m_memberFault) {
            return;
        }
        auto& container = m_open.back();
        if (!container.object) {
            container.items.push_back(std::move(value));
            return;
        }
        value.SetKey(container.key);
        const auto [found, added] =
            container.positions.emplace(std::move(container.key), container.items.size());
        if (added) {
            container.items.push_back(std::move(value));
        } else {
            container.items[found->second] = std::move(value);
        }
    }

    void EndMember(KvsType value) {
        if (m_memberFault) {
            values.erase(m_member);
            skipped.push_back(SkippedKey{m_member, *m_memberFault});
            return;
        }
        value.SetKey(m_member);
        values[m_member] = std::move(value);
    }

    void SetFault(const std::string& description) {
        if (!m_memberFault) {
            m_memberFault = description;
        }
    }

    // A value that makes its member unusable; reading goes on with the next member.
    bool Fault(const std::string& description) {
        if (!m_inStore) {
            return NotAStore();
        }
        if (m_ignoredDepth == 0) {
            SetFault(description);
            Place(KvsType{});
        }
        return true;
    }

    bool m_inStore{false};
    std::string m_member;
    std::optional<std::string> m_memberFault;
    std::vector<Container> m_open;
    std::size_t m_ignoredDepth{0};
};

void ReportStoreError(const std::string& path, const std::string& reason) {
    ara::log::LogError() << "KeyValueStorage: store file" << path.c_str() << reason.c_str()
                         << "- every key reads as missing";
}

// The whole content of a store file, or nothing after reporting why it cannot be had. Only a
// regular file is read: a directory cannot be, and a FIFO or a device could keep start-up
// waiting for ever. Opening does not wait (a FIFO without a writer would block it), and the
// kind of file is checked on the opened descriptor, so no other file can take its place between
// the check and the reading.
std::optional<std::string> ReadStoreFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        ReportStoreError(path, std::string{"cannot be opened: "} + std::strerror(errno));
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ReportStoreError(path, std::string{"cannot be read: "} + std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        ReportStoreError(path, "is not a regular file");
        return std::nullopt;
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t received = ::read(fd, buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0) {
            ReportStoreError(path, std::string{"cannot be read: "} + std::strerror(errno));
            return std::nullopt;
        }
        if (received == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(received));
    }
}

}  // namespace

namespace detail {

class Database {
  public:
    explicit Database(const std::string& name) { Load(name); }

    KvsType Get(const std::string& key) const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        const auto found = m_values.find(key);
        if (found == m_values.end()) {
            return KvsType{};
        }
        return found->second;
    }

    bool Has(const std::string& key) const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        return m_values.count(key) != 0;
    }

    std::vector<std::string> Keys() const {
        std::shared_lock<std::shared_mutex> lock{m_mutex};
        std::vector<std::string> keys;
        keys.reserve(m_values.size());
        for (const auto& entry : m_values) {
            keys.push_back(entry.first);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    void Set(const std::string& key, KvsType value) {
        value.SetKey(key);
        value.ResetArrayItemGetter();
        std::unique_lock<std::shared_mutex> lock{m_mutex};
        m_values[key] = std::move(value);
    }

    void Remove(const std::string& key) {
        std::unique_lock<std::shared_mutex> lock{m_mutex};
        m_values.erase(key);
    }

  private:
    // Either every usable key of the file, or, after a fault of the file as a whole, none.
    void Load(const std::string& name) {
        // The database name is a file name in the store directory, never a path.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            ReportStoreError(name, "is not a valid database name");
            return;
        }
        const std::string path = StoreDirectory() + "/" + name + ".json";
        const auto content = ReadStoreFile(path);
        if (!content) {
            return;
        }
        StoreBuilder builder;
        if (!nlohmann::json::sax_parse(*content, &builder)) {
            ReportStoreError(path, builder.fault);
            return;
        }
        // A bad value's line names its key and the fault, never the value: it may be a secret.
        for (const auto& skipped : builder.skipped) {
            ara::log::LogError() << "KeyValueStorage: key" << KeyForLog(skipped.key).c_str() << "in"
                                 << path.c_str() << "is skipped:" << skipped.fault.c_str();
        }
        m_values = std::move(builder.values);
    }

    mutable std::shared_mutex m_mutex;
    Values m_values;
};

}  // namespace detail

namespace {

// Every open storage of one database shares its content; it is read again once all are closed.
std::shared_ptr<detail::Database> OpenDatabase(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<detail::Database>> open;
    std::lock_guard<std::mutex> lock{mutex};
    auto& slot = open[name];
    auto database = slot.lock();
    if (!database) {
        database = std::make_shared<detail::Database>(name);
        slot = database;
    }
    return database;
}

}  // namespace

std::string StoreDirectory() {
    const char* setting = std::getenv(kDirectorySetting);
    return (setting != nullptr && *setting != '\0') ? std::string{setting}
                                                    : std::string{kDefaultDirectory};
}

KeyValueStorage::KeyValueStorage(const std::string& database)
    : m_database{OpenDatabase(database)} {}

KeyValueStorage::~KeyValueStorage() = default;

KvsType KeyValueStorage::GetValue(const std::string& key) const {
    return m_database->Get(key);
}
bool KeyValueStorage::HasKey(const std::string& key) const {
    return m_database->Has(key);
}
std::vector<std::string> KeyValueStorage::GetAllKeys() const {
    return m_database->Keys();
}
void KeyValueStorage::SetValue(const std::string& key, const KvsType& value) {
    m_database->Set(key, value);
}
void KeyValueStorage::RemoveKey(const std::string& key) {
    m_database->Remove(key);
}

}  // namespace ara::per
