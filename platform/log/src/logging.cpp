#include "ara/log/logging.h"

#include <dlt/dlt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "ara/log/capture.h"

namespace ara::log {

namespace detail {
struct ContextData {
    std::string id;
    std::string description;
    DltContext dlt{};
    bool dltRegistered{false};
};
}  // namespace detail

namespace {

constexpr const char* kConsoleSetting = "TDIA_LOG_CONSOLE";

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kFatal:
            return "fatal";
        case LogLevel::kError:
            return "error";
        case LogLevel::kWarn:
            return "warn";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kVerbose:
            return "verbose";
        case LogLevel::kOff:
            break;
    }
    return "off";
}

// The console setting: the most detailed level mirrored ("fatal" ... "verbose"); "1", "on" or
// "true" mirror up to info; "0", "off" or "false" leave it off. Anything else leaves it off too,
// and says so once on standard error: a mistyped level would otherwise hide every message
// without a word. Read once per process, when the first logger is made.
int ConsoleLevelFromSetting() {
    const char* setting = std::getenv(kConsoleSetting);
    if (setting == nullptr || *setting == '\0') {
        return 0;
    }
    const std::string value{setting};
    for (int level = 1; level <= 6; ++level) {
        if (value == LevelName(static_cast<LogLevel>(level))) {
            return level;
        }
    }
    if (value == "1" || value == "on" || value == "true") {
        return static_cast<int>(LogLevel::kInfo);
    }
    if (value != "0" && value != "off" && value != "false") {
        std::fprintf(stderr,
                     "%s=\"%s\" is not a level (fatal, error, warn, info, debug, verbose; on, "
                     "off): log messages are not mirrored on standard error\n",
                     kConsoleSetting, value.c_str());
    }
    return 0;
}

// Whether standard error is the stream a service manager connected to its journal: it names that
// stream in JOURNAL_STREAM as "<device>:<inode>", and a stream redirected since then (to a file,
// a pipe of a child's parent) has another identity and gets plain lines.
bool StderrIsJournal() {
    const char* setting = std::getenv("JOURNAL_STREAM");
    if (setting == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = '\0';
    if (std::sscanf(setting, "%llu:%llu%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat status {};
    return ::fstat(STDERR_FILENO, &status) == 0 &&
           static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// The syslog priority the journal files a line of this level under. A fatal line is "critical",
// not "emergency": it ends this process, not the system, and the journal would otherwise
// broadcast it to every terminal.
const char* JournalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::kFatal:
            return "<2>";
        case LogLevel::kError:
            return "<3>";
        case LogLevel::kWarn:
            return "<4>";
        case LogLevel::kInfo:
            return "<6>";
        case LogLevel::kDebug:
        case LogLevel::kVerbose:
        case LogLevel::kOff:
            break;
    }
    return "<7>";
}

// Process-wide state. Deliberately never destroyed: detached threads may still log while static
// objects are torn down at exit.
class Core {
  public:
    static Core& Instance() {
        static Core* core = new Core;
        return *core;
    }

    void Init(const std::string& appId, const std::string& description, LogLevel level,
              LogMode mode) {
        std::lock_guard<std::mutex> registryLock{m_registryMutex};
        if (m_initialised) {
            return;
        }
        m_initialised = true;
        m_appId = appId;
        m_defaultLevel = level;
        const auto modeBits = static_cast<unsigned>(mode);
        if ((modeBits & static_cast<unsigned>(LogMode::kConsole)) != 0U) {
            m_consoleLevel.store(std::max(m_consoleLevel.load(), static_cast<int>(level)));
        }
        if ((modeBits & static_cast<unsigned>(LogMode::kRemote)) == 0U) {
            return;
        }
        // libdlt reports its own troubles on standard output unless told otherwise; standard
        // output belongs to the application.
        dlt_log_init(DLT_LOG_TO_STDERR);
        dlt_check_library_version(_DLT_PACKAGE_MAJOR_VERSION, _DLT_PACKAGE_MINOR_VERSION);
        // libdlt's exit handler would otherwise keep retrying its buffer for 10 s when no
        // daemon listens, holding up every stop of the process.
        const bool exitBounded = dlt_set_resend_timeout_atexit(0) >= 0;
        if (dlt_register_app(appId.c_str(), description.c_str()) < DLT_RETURN_OK) {
            return;
        }
        if (!exitBounded) {
            // libdlt refuses the bound while it cannot make its pipe directory (a read-only
            // /tmp under a sandboxed service without a DLT daemon), yet registers the
            // application all the same: bound its exit now.
            dlt_set_resend_timeout_atexit(0);
        }
        {
            std::unique_lock<std::shared_mutex> dltLock{m_dltMutex};
            m_dltActive = true;
            for (auto& entry : m_loggers) {
                RegisterWithDlt(entry.second->Data());
            }
        }
        m_dltAnnounced.store(true);
        // Registered after libdlt's own handler, so it runs first: no thread writes to DLT once
        // libdlt starts freeing its state.
        std::atexit([] { Instance().ShutdownDlt(); });
    }

    Logger& Create(const std::string& id, const std::string& description) {
        std::lock_guard<std::mutex> registryLock{m_registryMutex};
        auto found = m_loggers.find(id);
        if (found != m_loggers.end()) {
            return *found->second;
        }
        auto data = std::make_unique<detail::ContextData>();
        data->id = id;
        data->description = description;
        {
            std::unique_lock<std::shared_mutex> dltLock{m_dltMutex};
            if (m_dltActive) {
                RegisterWithDlt(*data);
            }
        }
        auto logger = std::make_unique<Logger>(std::move(data));
        Logger& result = *logger;
        m_loggers.emplace(id, std::move(logger));
        return result;
    }

    Logger& Default() {
        static Logger& logger = Create(kDefaultContextId, "Default context");
        return logger;
    }

    bool Enabled(LogLevel level, detail::ContextData& context) {
        const int value = static_cast<int>(level);
        if (m_captureOn.load(std::memory_order_relaxed) ||
            value <= m_consoleLevel.load(std::memory_order_relaxed)) {
            return true;
        }
        if (!m_dltAnnounced.load(std::memory_order_acquire) || !context.dltRegistered) {
            return false;
        }
        return dlt_user_is_logLevel_enabled(&context.dlt, static_cast<DltLogLevelType>(value)) ==
               DLT_RETURN_TRUE;
    }

    void Dispatch(LogLevel level, detail::ContextData& context,
                  const std::vector<Argument>& arguments) {
        SendToDlt(level, context, arguments);
        if (static_cast<int>(level) <= m_consoleLevel.load(std::memory_order_relaxed)) {
            WriteToConsole(level, context, arguments);
        }
        if (m_captureOn.load(std::memory_order_relaxed)) {
            Record(level, context, arguments);
        }
    }

    void StartCapture() {
        std::lock_guard<std::mutex> lock{m_captureMutex};
        if (m_captureOn.load()) {
            throw std::logic_error("a log capture is already active");
        }
        m_captured.clear();
        m_captureOn.store(true);
    }

    void StopCapture() {
        std::lock_guard<std::mutex> lock{m_captureMutex};
        m_captureOn.store(false);
        m_captured.clear();
    }

    std::vector<CapturedMessage> Captured() {
        std::lock_guard<std::mutex> lock{m_captureMutex};
        return m_captured;
    }

    void ClearCaptured() {
        std::lock_guard<std::mutex> lock{m_captureMutex};
        m_captured.clear();
    }

    bool WaitCaptured(const std::function<bool(const CapturedMessage&)>& predicate,
                      std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock{m_captureMutex};
        return m_captureCv.wait_for(lock, timeout, [&] {
            return std::any_of(m_captured.begin(), m_captured.end(), predicate);
        });
    }

  private:
    Core() : m_consoleToJournal{StderrIsJournal()}, m_consoleLevel{ConsoleLevelFromSetting()} {}

    void RegisterWithDlt(detail::ContextData& context) {
        if (dlt_register_context_ll_ts(
                &context.dlt, context.id.c_str(), context.description.c_str(),
                static_cast<int>(m_defaultLevel), DLT_TRACE_STATUS_DEFAULT) >= DLT_RETURN_OK) {
            context.dltRegistered = true;
        }
    }

    void ShutdownDlt() {
        std::lock_guard<std::mutex> registryLock{m_registryMutex};
        std::unique_lock<std::shared_mutex> dltLock{m_dltMutex};
        if (!m_dltActive) {
            return;
        }
        m_dltActive = false;
        m_dltAnnounced.store(false);
        for (auto& entry : m_loggers) {
            auto& context = entry.second->Data();
            if (context.dltRegistered) {
                dlt_unregister_context(&context.dlt);
                context.dltRegistered = false;
            }
        }
        dlt_unregister_app();
    }

    void SendToDlt(LogLevel level, detail::ContextData& context,
                   const std::vector<Argument>& arguments) {
        std::shared_lock<std::shared_mutex> dltLock{m_dltMutex};
        if (!m_dltActive || !context.dltRegistered) {
            return;
        }
        DltContextData message{};
        if (dlt_user_log_write_start(&context.dlt, &message, static_cast<DltLogLevelType>(level)) !=
            DLT_RETURN_TRUE) {
            return;
        }
        for (const auto& argument : arguments) {
            std::visit(
                [&message](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        dlt_user_log_write_string(&message, value.c_str());
                    } else if constexpr (std::is_same_v<T, bool>) {
                        dlt_user_log_write_bool(&message, value ? 1U : 0U);
                    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                        dlt_user_log_write_uint8(&message, value);
                    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                        dlt_user_log_write_uint16(&message, value);
                    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                        dlt_user_log_write_uint32(&message, value);
                    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                        dlt_user_log_write_uint64(&message, value);
                    } else if constexpr (std::is_same_v<T, std::int32_t>) {
                        dlt_user_log_write_int32(&message, value);
                    } else {
                        dlt_user_log_write_float32(&message, value);
                    }
                },
                argument);
        }
        dlt_user_log_write_finish(&message);
    }

    void WriteToConsole(LogLevel level, const detail::ContextData& context,
                        const std::vector<Argument>& arguments) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm parts{};
        gmtime_r(&now.tv_sec, &parts);
        char stamp[32];
        const auto length = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
        std::string line{stamp, length};
        const auto millis = std::to_string(now.tv_nsec / 1000000 + 1000);
        line += '.';
        line += millis.substr(1);
        line += ' ';
        line += m_appId.empty() ? std::string{"----"} : m_appId;
        line += ' ';
        line += context.id;
        line += ' ';
        line += LevelName(level);
        line += ':';
        for (const auto& argument : arguments) {
            line += ' ';
            line += ToText(argument);
        }
        if (m_consoleToJournal) {
            // The journal reads the priority from the front of each line, so a message of
            // several lines carries it on every one of them.
            const std::string priority{JournalPriority(level)};
            std::string prefixed{priority};
            for (const char c : line) {
                prefixed += c;
                if (c == '\n') {
                    prefixed += priority;
                }
            }
            line = std::move(prefixed);
        }
        line += '\n';
        // One write per message keeps lines of concurrent threads whole.
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, left);
            if (written <= 0) {
                break;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    void Record(LogLevel level, const detail::ContextData& context,
                const std::vector<Argument>& arguments) {
        {
            std::lock_guard<std::mutex> lock{m_captureMutex};
            if (!m_captureOn.load()) {
                return;
            }
            m_captured.push_back(CapturedMessage{level, context.id, arguments});
        }
        m_captureCv.notify_all();
    }

    std::mutex m_registryMutex;
    std::map<std::string, std::unique_ptr<Logger>> m_loggers;
    bool m_initialised{false};
    std::string m_appId;
    LogLevel m_defaultLevel{LogLevel::kInfo};

    std::shared_mutex m_dltMutex;
    bool m_dltActive{false};
    std::atomic<bool> m_dltAnnounced{false};

    const bool m_consoleToJournal;
    std::atomic<int> m_consoleLevel;

    std::mutex m_captureMutex;
    std::condition_variable m_captureCv;
    std::atomic<bool> m_captureOn{false};
    std::vector<CapturedMessage> m_captured;
};

}  // namespace

Logger::Logger(std::unique_ptr<detail::ContextData> data) : m_data{std::move(data)} {}
Logger::~Logger() = default;

const std::string& Logger::ContextId() const noexcept {
    return m_data->id;
}
const std::string& Logger::Description() const noexcept {
    return m_data->description;
}

LogStream Logger::LogFatal() const noexcept {
    return LogStream{LogLevel::kFatal, *this};
}
LogStream Logger::LogError() const noexcept {
    return LogStream{LogLevel::kError, *this};
}
LogStream Logger::LogWarn() const noexcept {
    return LogStream{LogLevel::kWarn, *this};
}
LogStream Logger::LogInfo() const noexcept {
    return LogStream{LogLevel::kInfo, *this};
}
LogStream Logger::LogDebug() const noexcept {
    return LogStream{LogLevel::kDebug, *this};
}
LogStream Logger::LogVerbose() const noexcept {
    return LogStream{LogLevel::kVerbose, *this};
}

LogStream::LogStream(LogLevel level, const Logger& logger) noexcept
    : m_level{level}, m_logger{logger}, m_enabled{Core::Instance().Enabled(level, logger.Data())} {}

LogStream::~LogStream() {
    if (m_pending) {
        Flush();
    }
}

void LogStream::Flush() noexcept {
    if (m_enabled) {
        try {
            Core::Instance().Dispatch(m_level, m_logger.Data(), m_arguments);
        } catch (...) {
            // Logging must never take its caller down; a message lost to memory exhaustion is
            // the lesser harm.
        }
    }
    m_arguments.clear();
    m_pending = false;
}

void LogStream::Append(Argument&& argument) noexcept {
    m_pending = true;
    if (!m_enabled) {
        return;
    }
    try {
        m_arguments.push_back(std::move(argument));
    } catch (...) {
    }
}

LogStream& LogStream::operator<<(const char* value) noexcept {
    m_pending = true;
    if (m_enabled) {
        try {
            Append(std::string{value != nullptr ? value : ""});
        } catch (...) {
        }
    }
    return *this;
}

LogStream& LogStream::operator<<(const std::string& value) noexcept {
    return *this << value.c_str();
}

LogStream& LogStream::operator<<(bool value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(std::uint8_t value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(std::uint16_t value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(std::uint32_t value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(std::uint64_t value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(std::int32_t value) noexcept {
    Append(value);
    return *this;
}
LogStream& LogStream::operator<<(float value) noexcept {
    Append(value);
    return *this;
}

void InitLogging(std::string appId, std::string appDescription, LogLevel appDefLogLevel,
                 LogMode logMode, std::string /*directoryPath*/) {
    Core::Instance().Init(appId, appDescription, appDefLogLevel, logMode);
}

Logger& CreateLogger(std::string ctxId, std::string ctxDescription) {
    return Core::Instance().Create(ctxId, ctxDescription);
}

LogStream LogFatal() noexcept {
    return Core::Instance().Default().LogFatal();
}
LogStream LogError() noexcept {
    return Core::Instance().Default().LogError();
}
LogStream LogWarn() noexcept {
    return Core::Instance().Default().LogWarn();
}
LogStream LogInfo() noexcept {
    return Core::Instance().Default().LogInfo();
}
LogStream LogDebug() noexcept {
    return Core::Instance().Default().LogDebug();
}
LogStream LogVerbose() noexcept {
    return Core::Instance().Default().LogVerbose();
}

std::string ToText(const Argument& argument) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return value;
            } else if constexpr (std::is_same_v<T, bool>) {
                return value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, float>) {
                std::ostringstream text;
                text << value;
                return text.str();
            } else {
                return std::to_string(value);
            }
        },
        argument);
}

std::string CapturedMessage::Text() const {
    std::string text;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) {
            text += ' ';
        }
        text += ToText(arguments[index]);
    }
    return text;
}

LogCapture::LogCapture() {
    Core::Instance().StartCapture();
}
LogCapture::~LogCapture() {
    Core::Instance().StopCapture();
}

std::vector<CapturedMessage> LogCapture::Messages() const {
    return Core::Instance().Captured();
}
void LogCapture::Clear() {
    Core::Instance().ClearCaptured();
}

bool LogCapture::WaitFor(const std::function<bool(const CapturedMessage&)>& predicate,
                         std::chrono::milliseconds timeout) const {
    return Core::Instance().WaitCaptured(predicate, timeout);
}

}  // namespace ara::log
