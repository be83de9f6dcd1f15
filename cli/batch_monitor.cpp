// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_monitor.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace tarvik::cli {
namespace {

void WriteStderr(std::string_view text) {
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
  if (!(seconds >= 0) || seconds > 1e7) return "?";
  const auto s = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600) std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
  return buffer;
}

std::string ProgressText(const TProgress& p) {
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
  for (timespec zero{0, 0};;) {
    const int s = sigtimedwait(&signals, nullptr, &zero);
    if (s <= 0) return first;
    if (first == 0) first = s;
  }
}

TSignalMonitor::TSignalMonitor(std::function<void(int, int)> onSignal, std::function<void()> onTick,
                               std::chrono::milliseconds tick)
    : onSignal_(std::move(onSignal)), onTick_(std::move(onTick)), tick_(tick) {
  const sigset_t signals = StopSignals();
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int error = errno;
    close(signalFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

TSignalMonitor::~TSignalMonitor() {
  if (thread_.joinable()) Stop();
  close(signalFd_);
  close(wakeFd_);
}

void TSignalMonitor::Start() { thread_ = std::thread([this] { Watch(); }); }

void TSignalMonitor::Watch() {
  const int timeout = onTick_ ? static_cast<int>(tick_.count()) : -1;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;  // the run has ended
    for (signalfd_siginfo info; fds[0].revents && read(signalFd_, &info, sizeof info) == sizeof info;)
      onSignal_(static_cast<int>(info.ssi_signo), ++count_);
    if (onTick_) onTick_();
  }
}

void TSignalMonitor::Wake() {
  const std::uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int TSignalMonitor::Stop() {
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  int first = 0;
  for (signalfd_siginfo info; read(signalFd_, &info, sizeof info) == sizeof info;)
    if (first == 0) first = static_cast<int>(info.ssi_signo);
  return first;
}

}  // namespace tarvik::cli
