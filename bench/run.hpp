// The main of a micro-benchmark whose services echo lines on standard output: the results, and
// the figures printed after them, go to standard error, standard output to nowhere.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <iostream>

namespace tdia::bench {

inline int RunToStandardError(int argc, char** argv, const std::function<void()>& afterwards) {
    const int sink = ::open("/dev/null", O_WRONLY);
    ::dup2(sink, STDOUT_FILENO);
    ::close(sink);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    afterwards();
    return 0;
}

}  // namespace tdia::bench
