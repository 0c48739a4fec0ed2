// Test support: start a program as a child process with extra environment, collect its standard
// output and standard error, signal it and wait for its exit with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tdia::test {

class ChildProcess {
  public:
    // Starts path with the current environment plus (or overridden by) the given variables.
    ChildProcess(const std::string& path, const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& arguments = {});
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const noexcept { return m_pid; }
    void Signal(int signal) const;

    // Writes to the child's standard input; CloseStdin gives it the end of its input.
    void WriteStdin(const std::string& text);
    void CloseStdin();
    // Writes a command line and waits until the child's standard output shows the answer.
    bool Command(const std::string& line, const std::string& answer,
                 std::chrono::milliseconds timeout = std::chrono::seconds{10});

    // The raw wait status once the child has ended; nothing on time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    // The exit status of a child that exited normally, -1 for one ended by a signal, nothing on
    // time-out.
    std::optional<int> WaitExitStatus(std::chrono::milliseconds timeout);

    // Everything the child wrote so far; complete once WaitExit has returned a status.
    std::string Stdout() const;
    std::string Stderr() const;
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    void Collect(int fd, std::string& sink);

    pid_t m_pid{-1};
    int m_stdin{-1};
    std::optional<int> m_status;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_stdout;
    std::string m_stderr;
    std::thread m_stdoutReader;
    std::thread m_stderrReader;
};

// A private directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const noexcept { return m_path; }
    // Writes a file below the directory and returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

  private:
    std::string m_path;
};

// A datagram socket playing the service manager's notification socket (NOTIFY_SOCKET).
class NotifySocket {
  public:
    struct Notification {
        std::string text;
        std::chrono::steady_clock::time_point received;
    };

    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const noexcept { return m_path; }
    // The next notification, or nothing on time-out.
    std::optional<Notification> Receive(std::chrono::milliseconds timeout);
    // Receives until a notification with this text arrives; everything received on the way is
    // appended to seen.
    std::optional<Notification> ReceiveUntil(const std::string& text,
                                             std::chrono::milliseconds timeout,
                                             std::vector<Notification>* seen = nullptr);

  private:
    std::string m_path;
    int m_fd{-1};
};

// Whether a program is found on PATH.
bool OnPath(const std::string& program);

}  // namespace tdia::test
