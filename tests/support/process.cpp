#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tdia::test {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path,
                           const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& arguments) {
    // A child that has ended must not take the test down when it is written to.
    static const bool ignoreBrokenPipes = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    static_cast<void>(ignoreBrokenPipes);
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text{*entry};
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        merged[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText{path};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        Fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal dispositions and nothing blocked, whatever the test
    // process has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stopSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result =
        posix_spawn(&m_pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_stdin = in[1];
    if (result != 0) {
        ::close(out[0]);
        ::close(err[0]);
        errno = result;
        Fail("spawn " + path);
    }
    m_stdoutReader = std::thread{[this, fd = out[0]] { Collect(fd, m_stdout); }};
    m_stderrReader = std::thread{[this, fd = err[0]] { Collect(fd, m_stderr); }};
}

ChildProcess::~ChildProcess() {
    CloseStdin();
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        WaitExit(std::chrono::seconds{10});
    }
    if (m_stdoutReader.joinable()) {
        m_stdoutReader.join();
    }
    if (m_stderrReader.joinable()) {
        m_stderrReader.join();
    }
}

void ChildProcess::Collect(int fd, std::string& sink) {
    char buffer[4096];
    for (;;) {
        const ssize_t received = ::read(fd, buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            sink.append(buffer, static_cast<std::size_t>(received));
        }
        m_changed.notify_all();
    }
    ::close(fd);
}

void ChildProcess::WriteStdin(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0 && m_stdin >= 0) {
        const ssize_t written = ::write(m_stdin, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            Fail("write to the child's standard input");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void ChildProcess::CloseStdin() {
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
}

bool ChildProcess::Command(const std::string& line, const std::string& answer,
                           std::chrono::milliseconds timeout) {
    WriteStdin(line + "\n");
    return WaitForStdout(answer, timeout);
}

void ChildProcess::Signal(int signal) const {
    if (::kill(m_pid, signal) != 0) {
        Fail("kill");
    }
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (m_status) {
        return m_status;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid) {
            m_status = status;
            // Output is complete once both pipes have reached their end.
            m_stdoutReader.join();
            m_stderrReader.join();
            return m_status;
        }
        if (ended < 0 && errno != EINTR) {
            Fail("waitpid");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{500});
    }
}

std::optional<int> ChildProcess::WaitExitStatus(std::chrono::milliseconds timeout) {
    const auto status = WaitExit(timeout);
    if (!status) {
        return std::nullopt;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string ChildProcess::Stdout() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_stdout;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_stderr;
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_mutex};
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_stderr.find(text) != std::string::npos; });
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_mutex};
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_stdout.find(text) != std::string::npos; });
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tdia-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        Fail("mkdtemp");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = m_path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path{path}.parent_path());
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << content;
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

NotifySocket::NotifySocket(const std::string& path) : m_path{path} {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        Fail("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("bind " + path);
    }
}

NotifySocket::~NotifySocket() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
}

std::optional<NotifySocket::Notification> NotifySocket::Receive(std::chrono::milliseconds timeout) {
    pollfd ready{m_fd, POLLIN, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (count <= 0) {
        return std::nullopt;
    }
    char buffer[512];
    const ssize_t received = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (received < 0) {
        return std::nullopt;
    }
    std::string text{buffer, static_cast<std::size_t>(received)};
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return Notification{text, std::chrono::steady_clock::now()};
}

std::optional<NotifySocket::Notification> NotifySocket::ReceiveUntil(
    const std::string& text, std::chrono::milliseconds timeout, std::vector<Notification>* seen) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto notification = Receive(left);
        if (!notification) {
            return std::nullopt;
        }
        if (seen != nullptr) {
            seen->push_back(*notification);
        }
        if (notification->text == text) {
            return notification;
        }
    }
}

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string entries{path};
    std::size_t start = 0;
    while (start <= entries.size()) {
        const auto end = entries.find(':', start);
        const auto directory =
            entries.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!directory.empty() && ::access((directory + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace tdia::test
