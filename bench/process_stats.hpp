// What /proc tells of another process: its CPU time and its memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "latency.hpp"

namespace tdia::bench {

// User plus system CPU time of a process, in clock ticks.
inline long CpuTicks(pid_t pid) {
    std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        return 0;
    }
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields{text.substr(text.rfind(')') + 2)};
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

inline double TicksPerSecond() {
    return static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status without its name, e.g. "12345 kB"; "?" when there is none.
inline std::string StatusField(pid_t pid, const std::string& name) {
    std::ifstream file{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            auto value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

// A memory line of /proc/<pid>/status in MiB (VmRSS, VmHWM); 0 when it cannot be read.
inline double StatusMiB(pid_t pid, const std::string& name) {
    const auto value = StatusField(pid, name);
    try {
        return std::stod(value) / 1024.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

// The descriptors a process has open and its soft limit (the "Max open files" of
// /proc/<pid>/limits), e.g. "41 open, limit 1024".
inline std::string OpenFilesLimit(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream limits{folder + "/limits"};
    std::string line;
    std::string soft = "?";
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields{line.substr(14)};
            fields >> soft;
        }
    }
    std::size_t open = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry{folder + "/fd", error}, end;
         !error && entry != end; entry.increment(error)) {
        ++open;
    }
    return std::to_string(open) + " open, limit " + soft;
}

}  // namespace tdia::bench
