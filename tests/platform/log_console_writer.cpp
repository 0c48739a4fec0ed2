// Writes one message of every level, and one of two lines, to the console mirror of a process of
// its own, as the application does under a service manager. With the argument "journal" it first
// names its own standard error in JOURNAL_STREAM, as the service manager does when the journal
// reads that stream; with "elsewhere" it names its standard output instead, as a process finds
// it when its standard error was redirected after the service manager started it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ara/log/logging.h"

namespace {

void NameStream(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        std::exit(4);
    }
    const auto value = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "journal") {
        NameStream(STDERR_FILENO);
    } else if (mode == "elsewhere") {
        NameStream(STDOUT_FILENO);
    }
    using ara::log::LogLevel;
    // Neither DLT nor the console mode, which would mirror up to info whatever the setting says:
    // the mirror shows exactly the levels TDIA_LOG_CONSOLE asks for.
    ara::log::InitLogging("TLOG", "console writer", LogLevel::kInfo, ara::log::LogMode::kFile, "");
    auto& logger = ara::log::CreateLogger("JRNL", "journal lines");
    ara::log::LogStream(LogLevel::kFatal, logger) << "gone";
    ara::log::LogStream(LogLevel::kError, logger) << "failed" << std::uint32_t{2};
    ara::log::LogStream(LogLevel::kWarn, logger) << "late";
    ara::log::LogStream(LogLevel::kInfo, logger) << "running";
    ara::log::LogStream(LogLevel::kDebug, logger) << "detail";
    ara::log::LogStream(LogLevel::kVerbose, logger) << "more detail";
    ara::log::LogStream(LogLevel::kWarn, logger) << "first line\nsecond line";
    return 0;
}
