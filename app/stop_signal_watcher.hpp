// Turns SIGINT, SIGTERM and SIGHUP (a closed terminal) into ordinary code. The signal handler
// itself only sets the stop flag and writes the signal number to a pipe, both safe in signal
// context; a thread of this watcher reads the pipe and calls the report function with the number,
// where logging and waking other threads are allowed.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tavri::app {

// Blocks the stop signals in the calling thread and in every thread it starts from then on. Called
// first thing in main, so that a stop signal arriving before the watcher is installed stays
// pending until then instead of ending the process.
void BlockStopSignals();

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

    // Starts the watching thread, installs the handler for SIGINT, SIGTERM and SIGHUP, then
    // unblocks them in the calling thread: one that was pending is handled now.
    void Install();

  private:
    void Watch();

    Report m_report;
    std::thread m_thread;
};

}  // namespace tavri::app
