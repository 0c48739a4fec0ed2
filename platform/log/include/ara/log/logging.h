// Logging front end (ara::log) of the platform stand-in.
//
// A message is one LogStream: it collects typed arguments and is sent when it is destroyed, to
// DLT (application and context identifiers, every argument typed), to the console mirror when a
// platform setting enables it, and to the in-memory capture while a test holds one. Every
// operation may be called from any thread and never blocks on a log daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ara::log {

enum class LogLevel : std::uint8_t {
    kOff = 0x00,
    kFatal = 0x01,
    kError = 0x02,
    kWarn = 0x03,
    kInfo = 0x04,
    kDebug = 0x05,
    kVerbose = 0x06,
};

// Where messages go; the values may be combined.
enum class LogMode : std::uint8_t {
    kRemote = 0x01,
    kFile = 0x02,
    kConsole = 0x04,
};

// One argument of a message, with the type it was logged as.
using Argument = std::variant<std::string, bool, std::uint8_t, std::uint16_t, std::uint32_t,
                              std::uint64_t, std::int32_t, float>;

namespace detail {
struct ContextData;
}

class LogStream;

// A log context. References returned by CreateLogger stay valid until the process ends.
class Logger {
  public:
    explicit Logger(std::unique_ptr<detail::ContextData> data);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& ContextId() const noexcept;
    const std::string& Description() const noexcept;

    LogStream LogFatal() const noexcept;
    LogStream LogError() const noexcept;
    LogStream LogWarn() const noexcept;
    LogStream LogInfo() const noexcept;
    LogStream LogDebug() const noexcept;
    LogStream LogVerbose() const noexcept;

    detail::ContextData& Data() const noexcept { return *m_data; }

  private:
    std::unique_ptr<detail::ContextData> m_data;
};

class LogStream {
  public:
    LogStream(LogLevel level, const Logger& logger) noexcept;
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream(LogStream&&) = delete;
    LogStream& operator=(LogStream&&) = delete;

    // Sends the arguments collected so far as one message; later arguments form the next one.
    void Flush() noexcept;

    LogStream& operator<<(const char* value) noexcept;
    LogStream& operator<<(const std::string& value) noexcept;
    LogStream& operator<<(bool value) noexcept;
    LogStream& operator<<(std::uint8_t value) noexcept;
    LogStream& operator<<(std::uint16_t value) noexcept;
    LogStream& operator<<(std::uint32_t value) noexcept;
    LogStream& operator<<(std::uint64_t value) noexcept;
    LogStream& operator<<(std::int32_t value) noexcept;
    LogStream& operator<<(float value) noexcept;

  private:
    void Append(Argument&& argument) noexcept;

    LogLevel m_level;
    const Logger& m_logger;
    bool m_enabled;
    bool m_pending{true};
    std::vector<Argument> m_arguments;
};

// Registers the application. Called once, before any other thread logs.
void InitLogging(std::string appId, std::string appDescription, LogLevel appDefLogLevel,
                 LogMode logMode, std::string directoryPath);

// Creates (or returns the existing) context with this identifier.
Logger& CreateLogger(std::string ctxId, std::string ctxDescription);

// Messages in the application's default context.
LogStream LogFatal() noexcept;
LogStream LogError() noexcept;
LogStream LogWarn() noexcept;
LogStream LogInfo() noexcept;
LogStream LogDebug() noexcept;
LogStream LogVerbose() noexcept;

}  // namespace ara::log
