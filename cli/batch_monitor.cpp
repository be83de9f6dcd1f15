// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_monitor.h"

#include "cli/quiet_thread.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace tarvik::cli {
namespace {

// The started monitor, for the handler.
std::atomic<TSignalMonitor*> active{nullptr};

void WriteStderr(std::string_view text) {
  // write() may take only part of the text, so the rest is offered again; on an error other than
  // an interruption the text is dropped.
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

std::string Duration(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, ends here too.
  if (!(seconds >= 0) || seconds > 1e7) return "?";
  // Rounds to the nearest second: 59.5 becomes 60 and shows as "1:00", 3661 shows as "1:01:01".
  const auto s = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600) std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
  return buffer;
}

std::string ProgressText(const TProgress& p) {
  // With no time elapsed the rate is 0, which also leaves out the time left. For 3 of 8 done in
  // 1.2 s the rate is 2.5, and the 5 left take 2 s.
  const double rate = p.Elapsed > 0 ? static_cast<double>(p.Done) / p.Elapsed : 0;
  // Appended piecewise: GCC 12 warns falsely on literal + temporary string.
  std::string line = std::to_string(p.Done);
  line += '/';
  line += std::to_string(p.Total);
  line += " done, ";
  line += std::to_string(p.Failed);
  line += " failed";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, ", %.1f/s", rate);
  line += buffer;
  if (rate > 0 && p.Done < p.Total) {
    line += ", ";
    line += Duration(static_cast<double>(p.Total - p.Done) / rate);
    line += " left";
  }
  if (p.Stopping) line += ", stopping";
  return line;
}

void TProgressLine::Draw(const TProgress& progress) {
  std::string line = "\r";
  line += ProgressText(progress);
  // Erases what remains of a longer line drawn before.
  line += "\33[K";
  WriteStderr(line);
  shown_ = true;
}

void TProgressLine::Clear() {
  if (!shown_) return;
  WriteStderr("\r\33[K");
  shown_ = false;
}

int TakePendingStopSignals() {
  const sigset_t signals = StopSignals();
  int first = 0;
  // A zero timeout makes each call a poll, and the loop runs until nothing is pending, so later
  // signals are taken but only the first is returned.
  for (timespec zero{0, 0};;) {
    const int s = sigtimedwait(&signals, nullptr, &zero);
    if (s <= 0) return first;
    if (first == 0) first = s;
  }
}

TSignalMonitor::TSignalMonitor(TCancelToken& stop, const TWorkerPool& workers, std::function<void()> onTick,
                               std::chrono::milliseconds tick)
    : stop_(stop), workers_(workers), onTick_(std::move(onTick)), tick_(tick) {}

TSignalMonitor::~TSignalMonitor() {
  if (started_) Stop();
}

void TSignalMonitor::Handle(int signal) {
  const int savedErrno = errno;
  if (TSignalMonitor* self = active.load(std::memory_order_acquire)) {
    int none = 0;
    // Stores the signal only while first_ is still 0, so a later one does not replace it.
    self->first_.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
    self->stop_.Cancel();
    // The second: abort what is running.
    if (self->count_.fetch_add(1, std::memory_order_acq_rel) + 1 >= 2) self->workers_.CancelAll();
  }
  // The interrupted code may be about to read errno, so the handler leaves it as it was.
  errno = savedErrno;
}

// The order matters. The tick's thread is made while the signals are blocked, so it inherits that
// mask, and a failure there leaves nothing to undo. The monitor is published before its handlers
// are installed, and unblocking comes last, so pending signals find both in place.
void TSignalMonitor::Start() {
  if (onTick_) ticker_ = StartQuietThread([this] { Tick(); });
  TSignalMonitor* none = nullptr;
  active.compare_exchange_strong(none, this, std::memory_order_acq_rel);
  struct sigaction action {};
  action.sa_handler = &TSignalMonitor::Handle;
  action.sa_mask = StopSignals();  // one handler at a time
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
  started_ = true;
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void TSignalMonitor::Tick() {
  std::unique_lock lock(tickLock_);
  while (!tickCv_.wait_for(lock, tick_, [this] { return ended_; })) {
    // Unlocked during the callback, so that Wake does not wait for a redraw.
    lock.unlock();
    onTick_();
    lock.lock();
  }
}

void TSignalMonitor::Wake() {
  {
    // Set under the lock, or the tick could test ended_, miss the notification and sleep a whole
    // tick more.
    std::lock_guard lock(tickLock_);
    ended_ = true;
  }
  tickCv_.notify_all();
}

// Blocks the signals before the old handlers return, so one arriving in between stays pending and
// is reported here instead of reaching the old action. A second call finds nothing to undo and
// only polls.
int TSignalMonitor::Stop() {
  if (started_) {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    TSignalMonitor* self = this;
    active.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    started_ = false;
  }
  if (ticker_.joinable()) {
    Wake();
    ticker_.join();
  }
  return TakePendingStopSignals();
}

}  // namespace tarvik::cli
