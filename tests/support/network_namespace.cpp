#include "support/network_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tdia::test {

namespace {

// Set by PrepareNetworkNamespaces when neither way works.
std::optional<std::string> g_unavailable;
bool g_prepared = false;

// The current thread's network namespace, as a descriptor.
int OpenThreadNamespace() {
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A new namespace, made on a thread of its own so that no thread of the caller moves; its
// descriptor, or the error number as a negative value.
int CreateNamespace() {
    int result = -EINVAL;
    std::thread maker{[&result] {
        if (::unshare(CLONE_NEWNET) != 0) {
            result = -errno;
            return;
        }
        const int fd = OpenThreadNamespace();
        result = fd >= 0 ? fd : -errno;
    }};
    maker.join();
    return result;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file{path};
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Runs the command on the calling thread's namespace; answers its exit status and output.
std::pair<int, std::string> Spawn(const std::vector<std::string>& command) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot run " + command[0]);
    }
    std::string output;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

void PrepareNetworkNamespaces() {
    g_prepared = true;
    const int probe = CreateNamespace();
    if (probe >= 0) {
        ::close(probe);
        return;
    }
    const auto uid = std::to_string(::getuid());
    const auto gid = std::to_string(::getgid());
    // The process's own network namespace comes along, so that threads can return to a
    // namespace that this user namespace owns.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        g_unavailable =
            std::string{
                "network namespaces need root or an unprivileged user "
                "namespace, and neither is available here: "} +
            std::strerror(-probe) + ", then " + std::strerror(errno);
        return;
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + gid + " 1")) {
        g_unavailable = "the user namespace's identity maps cannot be written";
        return;
    }
    const int again = CreateNamespace();
    if (again < 0) {
        g_unavailable =
            std::string{"no network namespace even in a user namespace: "} + std::strerror(-again);
        return;
    }
    ::close(again);
}

std::optional<std::string> NetworkNamespacesUnavailable() {
    if (g_prepared) {
        return g_unavailable;
    }
    const int probe = CreateNamespace();
    if (probe < 0) {
        return std::string{"network namespaces need root here: "} + std::strerror(-probe);
    }
    ::close(probe);
    return std::nullopt;
}

NetworkNamespace::NetworkNamespace() : m_fd{CreateNamespace()} {
    if (m_fd < 0) {
        throw std::system_error(-m_fd, std::generic_category(), "new network namespace");
    }
}

NetworkNamespace::~NetworkNamespace() {
    ::close(m_fd);
}

std::string NetworkNamespace::Path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(m_fd);
}

std::string NetworkNamespace::Run(const std::vector<std::string>& command) const {
    Scope inside{*this};
    auto [status, output] = Spawn(command);
    if (status != 0) {
        throw std::runtime_error(Joined(command) + " failed with status " + std::to_string(status) +
                                 ": " + output);
    }
    return output;
}

void NetworkNamespace::SetNetSetting(const std::string& path, const std::string& value) const {
    Scope inside{*this};
    if (!WriteFile("/proc/sys/net/" + path, value)) {
        throw std::runtime_error("cannot set /proc/sys/net/" + path);
    }
}

NetworkNamespace::Scope::Scope(const NetworkNamespace& into) : m_previous{OpenThreadNamespace()} {
    if (m_previous < 0) {
        throw std::system_error(errno, std::generic_category(), "own network namespace");
    }
    if (::setns(into.m_fd, CLONE_NEWNET) != 0) {
        const int error = errno;
        ::close(m_previous);
        throw std::system_error(error, std::generic_category(), "entering a network namespace");
    }
}

NetworkNamespace::Scope::~Scope() {
    // Cannot fail: the namespace was this thread's own a moment ago.
    ::setns(m_previous, CLONE_NEWNET);
    ::close(m_previous);
}

namespace {

// Waits until the interface has its multicast route, without which frames are dropped for a
// while although sending succeeds.
void WaitForMulticastRoute(const NetworkNamespace& space, const std::string& interfaceName) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (space.Run({"ip", "-6", "route", "show", "table", "local", "dev", interfaceName})
               .find("multicast ff00::/8") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no multicast route on " + interfaceName);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

}  // namespace

FrameNetwork::FrameNetwork(std::string interfaceName, const std::string& sourceAddress)
    : senderInterface{std::move(interfaceName)} {
    if (senderInterface.empty()) {
        return;
    }
    sender.Run({"ip", "link", "add", senderInterface, "type", "veth", "peer", "name",
                kReceiverInterface, "netns", receiver.Path()});
    // Without duplicate address detection the addresses are usable at once; a tentative
    // address makes every send and bind fail.
    sender.SetNetSetting("ipv6/conf/" + senderInterface + "/accept_dad", "0");
    receiver.SetNetSetting(std::string{"ipv6/conf/"} + kReceiverInterface + "/accept_dad", "0");
    sender.Run({"ip", "-6", "addr", "add", sourceAddress + "/64", "dev", senderInterface, "nodad"});
    sender.Run({"ip", "link", "set", senderInterface, "up"});
    receiver.Run({"ip", "link", "set", kReceiverInterface, "up"});
    WaitForMulticastRoute(sender, senderInterface);
    WaitForMulticastRoute(receiver, kReceiverInterface);
}

std::unique_ptr<FrameReceiver> FrameNetwork::NetworkReceiver(const std::string& group,
                                                             std::uint16_t port) const {
    NetworkNamespace::Scope inside{receiver};
    return std::make_unique<FrameReceiver>(group, port, kReceiverInterface);
}

std::unique_ptr<FrameReceiver> FrameNetwork::SenderSideReceiver(const std::string& group,
                                                                std::uint16_t port) const {
    NetworkNamespace::Scope inside{sender};
    return std::make_unique<FrameReceiver>(group, port, senderInterface);
}

void FrameNetwork::RemoveSenderMulticastRoute() {
    sender.Run({"ip", "-6", "route", "del", "multicast", "ff00::/8", "dev", senderInterface,
                "table", "local"});
}

void FrameNetwork::RestoreSenderMulticastRoute() {
    sender.Run({"ip", "-6", "route", "add", "multicast", "ff00::/8", "dev", senderInterface,
                "table", "local"});
}

}  // namespace tdia::test
