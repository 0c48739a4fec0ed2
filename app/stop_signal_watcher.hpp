// Turns SIGINT and SIGTERM into ordinary code. The signal handler itself only sets the stop flag
// and writes the signal number to a pipe, both safe in signal context; a thread of this watcher
// reads the pipe and calls the report function with the number, where logging and waking other
// threads are allowed.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tavri::app {

class StopSignalWatcher {
  public:
    using Report = std::function<void(int signal)>;

    // Only one watcher may exist at a time.
    StopSignalWatcher(std::atomic<bool>& stopFlag, Report report);
    // Reports every signal that arrived before it, then ends the watching thread. The handlers
    // stay installed and keep setting the stop flag.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Starts the watching thread and installs the handler for SIGINT, then SIGTERM.
    void Install();

  private:
    void Watch();

    Report m_report;
    std::thread m_thread;
};

}  // namespace tavri::app
