// SPDX-License-Identifier: Apache-2.0
// Start to window mapped, on the X server named by DISPLAY: tarvik-sms
// against a bare Qt Widgets window with one line edit (bare_window), run
// side by side in one run, alternating, each a fresh process.  The time is
// from fork() to the server's MapNotify of the program's top-level window
// (seen on the root window, so no window manager may run).  The ratio is
// the median of each run's time over the bare window's run just before it.
//
//   start_bench --program PATH --bare PATH [--runs N] [-- program options]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

struct TProgram {
  std::string Name;
  std::vector<std::string> Argv;
  std::vector<double> Millis;
};

// Milliseconds from the fork to the first top-level window mapped; a
// negative value when none appeared within ten seconds.
double TimeToMapped(xcb_connection_t* x, const TProgram& program) {
  std::vector<char*> argv;
  for (const std::string& arg : program.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto start = TClock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Their chatter would only slow the run down.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  double millis = -1;
  const auto deadline = start + std::chrono::seconds(10);
  while (millis < 0 && TClock::now() < deadline) {
    pollfd pfd{xcb_get_file_descriptor(x), POLLIN, 0};
    poll(&pfd, 1, 100);
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
      const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
      if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
      const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      if (map->override_redirect || millis >= 0) continue;
      millis = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    }
    if (xcb_connection_has_error(x)) break;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Let the unmaps and destroys of this run pass before the next one starts.
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(x)) std::free(event);
  return millis;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TProgram ours{"tarvik-sms", {}, {}};
  TProgram bare{"bare Qt window", {}, {}};
  int runs = 41;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) ours.Argv = {argv[++i]};
    else if (arg == "--bare" && i + 1 < argc) bare.Argv = {argv[++i]};
    else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--") { ++i; break; }
    else {
      std::fprintf(stderr, "usage: start_bench --program PATH --bare PATH [--runs N] [-- options]\n");
      return 2;
    }
  }
  if (ours.Argv.empty() || bare.Argv.empty()) {
    std::fprintf(stderr, "start_bench: --program and --bare are required\n");
    return 2;
  }
  for (; i < argc; ++i) ours.Argv.emplace_back(argv[i]);

  int screenNumber = 0;
  xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "start_bench: cannot connect to the X server (DISPLAY)\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);

  // Warm-up: libraries, fonts and icons in the page cache for both.
  for (TProgram* program : {&bare, &ours})
    if (TimeToMapped(x, *program) < 0) {
      std::fprintf(stderr, "start_bench: %s mapped no window\n", program->Name.c_str());
      return 1;
    }
  for (int run = 0; run < runs; ++run)
    for (TProgram* program : {&bare, &ours}) {
      const double millis = TimeToMapped(x, *program);
      if (millis < 0) {
        std::fprintf(stderr, "start_bench: %s mapped no window\n", program->Name.c_str());
        return 1;
      }
      program->Millis.push_back(millis);
    }
  xcb_disconnect(x);

  for (const TProgram* program : {&bare, &ours}) {
    std::vector<double> sorted = program->Millis;
    std::sort(sorted.begin(), sorted.end());
    std::printf("start to mapped, %-15s median %6.1f ms  min %6.1f  max %6.1f  (%d runs)\n",
                program->Name.c_str(), Median(sorted), sorted.front(), sorted.back(), runs);
  }
  // Each run of ours against the bare run just before it: both saw the
  // machine in the same state, which the medians alone do not ensure.
  std::vector<double> ratios;
  for (std::size_t run = 0; run < ours.Millis.size(); ++run) ratios.push_back(ours.Millis[run] / bare.Millis[run]);
  std::printf("start ratio tarvik-sms/bare Qt window (median of paired runs): %.2f\n", Median(ratios));
  return 0;
}
