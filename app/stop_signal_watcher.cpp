#include "app/stop_signal_watcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tavri::app {

namespace {

// Signal numbers travel as one byte each; 0 asks the watching thread to end.
constexpr unsigned char kEndWatching = 0;

// The pipe lives as long as the process: a handler that runs late must never write to a
// descriptor that has been closed and perhaps reused.
int g_pipe[2] = {-1, -1};
std::atomic<std::atomic<bool>*> g_stopFlag{nullptr};
std::atomic<bool> g_watcherExists{false};

void OpenPipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "signal pipe");
        }
        // The handler must never block: a full pipe only drops the byte, the flag is set anyway.
        const int flags = ::fcntl(g_pipe[1], F_GETFL);
        ::fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK);
    });
}

void WriteByte(unsigned char byte) {
    ssize_t written;
    do {
        written = ::write(g_pipe[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
}

extern "C" void OnStopSignal(int signal) {
    const int savedErrno = errno;
    if (auto* flag = g_stopFlag.load()) {
        flag->store(true);
    }
    WriteByte(static_cast<unsigned char>(signal));
    errno = savedErrno;
}

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::atomic<bool>& stopFlag, Report report)
    : m_report{std::move(report)} {
    if (g_watcherExists.exchange(true)) {
        throw std::logic_error("only one stop-signal watcher may exist");
    }
    g_stopFlag.store(&stopFlag);
}

StopSignalWatcher::~StopSignalWatcher() {
    if (m_thread.joinable()) {
        WriteByte(kEndWatching);
        m_thread.join();
    }
    g_stopFlag.store(nullptr);
    g_watcherExists.store(false);
}

void StopSignalWatcher::Install() {
    if (m_thread.joinable()) {
        return;
    }
    OpenPipeOnce();
    m_thread = std::thread{[this] { Watch(); }};
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    const sigset_t signals = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void StopSignalWatcher::Watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t received = ::read(g_pipe[0], &byte, 1);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received != 1 || byte == kEndWatching) {
            return;
        }
        m_report(byte);
    }
}

}  // namespace tavri::app
