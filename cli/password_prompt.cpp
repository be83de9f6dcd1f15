// SPDX-License-Identifier: Apache-2.0
#include "cli/password_prompt.h"

#include <cerrno>
#include <csignal>
#include <ostream>
#include <termios.h>
#include <unistd.h>

namespace tarvik::cli {
namespace {

// One prompt at a time: what the handlers need, set before they are.
int gFd = -1;
termios gSaved{};
termios gQuiet{};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

int IndexOf(int sig) {
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

void OnSignal(int sig);

void Install(int sig) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

void OnSignal(int sig) {
  const int saved = errno;
  if (sig == SIGCONT) {
    // Back from a stop: echo off again, and ready for the next stop.
    tcsetattr(gFd, TCSANOW, &gQuiet);
    Install(SIGTSTP);
    errno = saved;
    return;
  }
  tcsetattr(gFd, TCSANOW, &gSaved);
  const int i = IndexOf(sig);
  if (sig == SIGTSTP) {
    // Stop as the terminal's user asked; SIGCONT comes back above.
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    errno = saved;
    return;
  }
  // What the signal did before (most often: end the process).
  if (i >= 0) sigaction(sig, &gPrevious[i], nullptr);
  raise(sig);
  errno = saved;
}

}  // namespace

TNoEcho::TNoEcho(int fd) {
  if (!isatty(fd) || tcgetattr(fd, &gSaved) != 0) return;
  gFd = fd;
  gQuiet = gSaved;
  gQuiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, &gPrevious[i]);
  }
  if (tcsetattr(fd, TCSAFLUSH, &gQuiet) != 0) {
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
      sigaction(kSignals[i], &gPrevious[i], nullptr);
    return;
  }
  active_ = true;
}

TNoEcho::~TNoEcho() {
  if (!active_) return;
  tcsetattr(gFd, TCSANOW, &gSaved);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
  gFd = -1;
}

void EndPrompt(const TNoEcho& noEcho, std::ostream& err) {
  // The Enter that ended the line was not echoed either.
  if (noEcho.Active()) err << '\n' << std::flush;
}

}  // namespace tarvik::cli
