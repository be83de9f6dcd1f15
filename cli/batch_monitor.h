// SPDX-License-Identifier: Apache-2.0
// A batch run's watch over SIGINT and SIGTERM, and its progress line on a
// terminal.
//
// Strategy: the stop signals are blocked in every thread (the run blocks
// them before it starts any), and one monitor thread waits in poll() on a
// signalfd for them and on an eventfd that the run raises when it ends, so
// that the run never waits for a tick to pass.  A tick (a tenth of a
// second, the progress line's redraw limit) is set only when there is a
// progress line to redraw.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tarvik::cli {

// What the progress line shows.
struct TProgress {
  std::size_t Done = 0, Failed = 0, Total = 0;  // records of this run
  double Elapsed = 0;                           // seconds since the run began
  bool Stopping = false;
};

// The progress line's text, without the leading CR and the erase-line
// sequence: "3/8 done, 1 failed, 2.5/s, 0:02 left".
std::string ProgressText(const TProgress& progress);

// "m:ss" or "h:mm:ss"; "?" for what cannot be shown.
std::string Duration(double seconds);

// The progress line on standard error, redrawn in place.  Not locked: the
// run draws and clears it under its own lock.
class TProgressLine {
 public:
  void Draw(const TProgress& progress);
  // Erases the line, if one is shown, so that other output starts at the
  // line's beginning.
  void Clear();
  bool Shown() const { return shown_; }

 private:
  bool shown_ = false;
};

// SIGINT and SIGTERM.
sigset_t StopSignals();

// The first stop signal pending (blocked and not yet taken), taking every
// one; 0 when there is none.  For a run that starts no monitor.
int TakePendingStopSignals();

class TSignalMonitor {
 public:
  // onSignal(signal, count): SIGINT or SIGTERM arrived, the count-th so far.
  // onTick: called every `tick` while the run goes on; none: no tick.  Both
  // on the monitor's thread.  Throws std::system_error when the descriptors
  // cannot be had.
  TSignalMonitor(std::function<void(int signal, int count)> onSignal, std::function<void()> onTick,
                 std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~TSignalMonitor();
  TSignalMonitor(const TSignalMonitor&) = delete;
  TSignalMonitor& operator=(const TSignalMonitor&) = delete;

  void Start();
  // Tells the monitor that the run has ended and returns at once, so that
  // it ends while the run finishes its own work (Stop still joins it).  A
  // signal that comes after the monitor's last look is left for Stop.
  void Wake();
  // Wakes the monitor and waits for it to end.  Returns the first stop
  // signal that is still pending (one that came after the monitor's last
  // look), or 0; it is not passed to onSignal.
  int Stop();

 private:
  void Watch();

  std::function<void(int, int)> onSignal_;
  std::function<void()> onTick_;
  std::chrono::milliseconds tick_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  int count_ = 0;
  std::thread thread_;
};

}  // namespace tarvik::cli
