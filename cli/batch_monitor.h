// SPDX-License-Identifier: Apache-2.0
// A batch run's watch over SIGINT and SIGTERM, and its progress line on a
// terminal.
//
// Strategy: the stop signals are blocked in every thread (the run blocks
// them before it starts any) but the caller's, which takes them with a
// handler from the monitor's start: the first stop signal raises the run's
// stop (a cancel token, whose descriptor the run's waits poll), the second
// cancels every worker's exchange too.  The handler does only what a
// handler may (atomics and write()), so no thread waits for signals and a
// short run starts none for them; a thread redraws the progress line each
// tick, and only when there is a progress line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cli/batch_workers.h"
#include "gateway/cancel.h"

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
  // `stop` is raised by the first stop signal; `workers`' exchanges are
  // cancelled by the second.  onTick: called every `tick` while the run
  // goes on, on a thread of its own; none: no tick and no thread.
  TSignalMonitor(TCancelToken& stop, const TWorkerPool& workers, std::function<void()> onTick,
                 std::chrono::milliseconds tick = std::chrono::milliseconds(100));
  ~TSignalMonitor();
  TSignalMonitor(const TSignalMonitor&) = delete;
  TSignalMonitor& operator=(const TSignalMonitor&) = delete;

  // On the caller's thread, with the stop signals blocked: from here its
  // stop signals (those pending included) go to the handler, and the tick
  // starts.  One monitor at a time in a process.  Throws std::system_error
  // when the tick's thread cannot be made (nothing is changed then).
  void Start();
  // The first stop signal taken so far, or 0.  From any thread.
  int Signal() const { return first_.load(std::memory_order_acquire); }
  // Tells the tick that the run has ended and returns at once, so that it
  // ends while the run finishes its own work (Stop still joins it).
  void Wake();
  // On the thread that started it: blocks the stop signals again, puts the
  // handlers back and joins the tick.  Returns the first stop signal that
  // came after the handler's end (pending now, taken here), or 0.
  int Stop();

 private:
  static void Handle(int signal);
  void Tick();

  TCancelToken& stop_;
  const TWorkerPool& workers_;
  std::function<void()> onTick_;
  std::chrono::milliseconds tick_;
  std::atomic<int> first_{0};
  std::atomic<int> count_{0};
  bool started_ = false;
  struct sigaction previousInt_ {}, previousTerm_ {};
  std::mutex tickLock_;
  std::condition_variable tickCv_;
  bool ended_ = false;
  std::thread ticker_;
};

}  // namespace tarvik::cli
