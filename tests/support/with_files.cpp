// tdia-with-files PATH=SOURCE... -- PROGRAM [ARGUMENT...]
//
// Runs the program (it takes this process's place, keeping its process id) in a mount namespace
// of its own, in which each absolute PATH holds a copy of SOURCE, on a tmpfs that takes the place
// of PATH's top folder (/data for /data/zu_ids/lorim_string.bin). Everything else of the file
// system is the machine's own, bound in as it is; the machine itself is left unchanged, and the
// copies go with the program. For files that a program reads from fixed places, such as the
// application's identification string, on a machine where one may not or should not create them.
//
// Root uses a mount namespace alone. Any other user gets one in a user namespace of its own in
// which its user and group stay what they are, so that the program runs with the identity and
// without the capabilities it would have had. Exit status 125 with a line on standard error when
// the namespace or the files cannot be made (the program is not run); else the program's.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kCannot = 125;

struct Placed {
    std::string path;  // absolute, below its top folder
    std::string content;
};

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream file{path};
    file << text;
    file.flush();
    if (!file) {
        Fail("cannot write " + path);
    }
}

// An absolute path of a file below a top folder, without "." or ".." or empty parts, so that
// every file lands in the tmpfs of its top folder and nowhere else.
bool IsPlainPath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') {
        return false;
    }
    std::size_t parts = 0;
    for (std::size_t start = 1; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts >= 2;
}

// The top folder of an absolute path: "data" of /data/zu_ids/lorim_string.bin.
std::string TopFolder(const std::string& path) {
    const auto end = path.find('/', 1);
    return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

void EnterNamespaces() {
    if (::unshare(CLONE_NEWNS) == 0) {
        return;
    }
    if (errno != EPERM) {
        Fail("no mount namespace");
    }
    const auto uid = std::to_string(::getuid());
    const auto gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        Fail(
            "a mount namespace needs root or an unprivileged user namespace, and neither is "
            "available here");
    }
    WriteText("/proc/self/setgroups", "deny");
    WriteText("/proc/self/uid_map", uid + " " + uid + " 1");
    WriteText("/proc/self/gid_map", gid + " " + gid + " 1");
}

void MakeParents(const std::string& path) {
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail("cannot make " + folder);
        }
    }
}

// Takes the folder that the new root was first made in away from the machine's /tmp once
// nothing is mounted on it here: after the move into the new root it is seen through the bound
// /tmp. An rmdir removes only an empty folder that nothing is mounted on.
void RemoveRootFolder(const std::string& root) {
    ::umount2(root.c_str(), MNT_DETACH);
    ::rmdir(root.c_str());
}

// Fills the folder root with the new root: every entry of the machine's root but the shadowed
// top folders, each bound as it is (with what is mounted below it), and a tmpfs in place of each
// shadowed one that holds its files; then makes it the namespace's root.
void BuildAndEnterRoot(const std::string& root, const std::set<std::string>& shadowed,
                       const std::vector<Placed>& files) {
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        Fail("cannot mount a tmpfs on " + root);
    }
    DIR* top = ::opendir("/");
    if (top == nullptr) {
        Fail("cannot read /");
    }
    while (const dirent* entry = ::readdir(top)) {
        const std::string name{entry->d_name};
        if (name == "." || name == ".." || shadowed.count(name) != 0) {
            continue;
        }
        const std::string from = "/" + name;
        const std::string to = root + "/" + name;
        struct stat info {};
        if (::lstat(from.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlink(from.c_str(), target, sizeof target - 1);
            if (length < 0 ||
                ::symlink(std::string(target, static_cast<std::size_t>(length)).c_str(),
                          to.c_str()) != 0) {
                Fail("cannot copy the link " + from);
            }
            continue;
        }
        if (S_ISDIR(info.st_mode) ? ::mkdir(to.c_str(), 0755) != 0
                                  : ::close(::open(to.c_str(), O_CREAT | O_WRONLY, 0644)) != 0) {
            Fail("cannot make " + to);
        }
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            Fail("cannot bind " + from);
        }
    }
    ::closedir(top);
    for (const auto& folder : shadowed) {
        const std::string path = root + "/" + folder;
        if (::mkdir(path.c_str(), 0755) != 0 ||
            ::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            Fail("cannot put a tmpfs on /" + folder);
        }
    }
    for (const auto& file : files) {
        const std::string path = root + file.path;
        MakeParents(path);
        WriteText(path, file.content);
        ::chmod(path.c_str(), 0644);
    }
    // The new root becomes the namespace's root, the old one goes from it.
    if (::chdir(root.c_str()) != 0 || ::mkdir(".old-root", 0700) != 0 ||
        ::syscall(SYS_pivot_root, ".", ".old-root") != 0 || ::chdir("/") != 0 ||
        ::umount2("/.old-root", MNT_DETACH) != 0 || ::rmdir("/.old-root") != 0) {
        Fail("cannot move into the new root");
    }
}

// A new root on a tmpfs (see BuildAndEnterRoot). The calling process moves into it; its working
// folder stays where it was.
void MoveIntoNewRoot(const std::vector<Placed>& files) {
    std::set<std::string> shadowed;
    for (const auto& file : files) {
        shadowed.insert(TopFolder(file.path));
    }
    char cwd[4096];
    const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    // Nothing done here reaches the machine's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail("cannot make the mounts private");
    }
    char rootTemplate[] = "/tmp/tdia-with-files-XXXXXX";
    const char* made = ::mkdtemp(rootTemplate);
    if (made == nullptr) {
        Fail("cannot make a folder in /tmp");
    }
    const std::string root{made};
    try {
        BuildAndEnterRoot(root, shadowed, files);
    } catch (...) {
        // However far it came, the folder it made in the machine's /tmp goes with it.
        RemoveRootFolder(root);
        throw;
    }
    RemoveRootFolder(root);
    if (!haveCwd || ::chdir(cwd) != 0) {
        ::chdir("/");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Placed> files;
    int index = 1;
    for (; index < argc && std::string{argv[index]} != "--"; ++index) {
        const std::string word{argv[index]};
        const auto equals = word.find('=');
        if (equals == std::string::npos || !IsPlainPath(word.substr(0, equals))) {
            std::cerr << "tdia-with-files: '" << word
                      << "' is not /FOLDER/...PATH=SOURCE (an absolute path below a top "
                         "folder)\n";
            return kCannot;
        }
        std::ifstream source{word.substr(equals + 1), std::ios::binary};
        if (!source) {
            std::cerr << "tdia-with-files: cannot read " << word.substr(equals + 1) << "\n";
            return kCannot;
        }
        files.push_back(Placed{word.substr(0, equals),
                               std::string{std::istreambuf_iterator<char>{source}, {}}});
    }
    if (index + 1 >= argc || files.empty()) {
        std::cerr << "usage: tdia-with-files PATH=SOURCE... -- PROGRAM [ARGUMENT...]\n";
        return kCannot;
    }
    try {
        EnterNamespaces();
        MoveIntoNewRoot(files);
    } catch (const std::exception& error) {
        std::cerr << "tdia-with-files: " << error.what() << "\n";
        return kCannot;
    }
    ::execvp(argv[index + 1], argv + index + 1);
    std::cerr << "tdia-with-files: cannot run " << argv[index + 1] << ": " << std::strerror(errno)
              << "\n";
    return kCannot;
}
