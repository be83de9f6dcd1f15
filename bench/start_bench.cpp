// SPDX-License-Identifier: Apache-2.0
// Start to window mapped, on the X server named by DISPLAY: tarvik-sms
// against a bare Qt Widgets window whose one line edit holds Chinese text
// (bare_window), and against the same window with an empty line edit
// (bare_window --latin), run by turns in one run, each a fresh process.
// The time is from fork() to the server's MapNotify of the program's
// top-level window (seen on the root window, so no window manager may
// run).  Each process is then left to draw its first frames (--settle
// milliseconds) and ended; its peak resident memory is what wait4()
// reports.  Each ratio is the median of each run of ours over the bare
// run just before it.
//
//   start_bench --program PATH --bare PATH [--runs N] [--settle MS] [-- program options]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
  std::vector<double> PeakMiB;
};

struct TRun {
  double Millis = -1;  // negative: no window within ten seconds
  double PeakMiB = 0;
};

// Milliseconds from the fork to the first top-level window mapped, and the
// process's peak memory once it has had `settleMs` more to draw.
TRun TimeToMapped(xcb_connection_t* x, const TProgram& program, int settleMs) {
  std::vector<char*> argv;
  for (const std::string& arg : program.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto start = TClock::now();
  const pid_t pid = fork();
  if (pid < 0) return {};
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
  if (millis >= 0 && settleMs > 0) {
    const timespec settle{settleMs / 1000, (settleMs % 1000) * 1000000L};
    nanosleep(&settle, nullptr);
  }
  kill(pid, SIGTERM);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  // Let the unmaps and destroys of this run pass before the next one starts.
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(x)) std::free(event);
  return {millis, usage.ru_maxrss / 1024.0};  // ru_maxrss is in KiB
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The quartiles' spread of the paired ratios, as "0.98-1.07".
std::string Spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f-%.2f", values[values.size() / 4], values[values.size() * 3 / 4]);
  return text;
}

std::vector<double> Ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t run = 0; run < ours.size(); ++run) ratios.push_back(ours[run] / theirs[run]);
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  TProgram ours{"tarvik-sms", {}, {}, {}};
  TProgram bare{"bare, Chinese", {}, {}, {}};
  TProgram latin{"bare, empty", {}, {}, {}};
  int runs = 41;
  int settleMs = 300;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) ours.Argv = {argv[++i]};
    else if (arg == "--bare" && i + 1 < argc) bare.Argv = {argv[++i]};
    else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--settle" && i + 1 < argc) settleMs = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--") { ++i; break; }
    else {
      std::fprintf(stderr, "usage: start_bench --program PATH --bare PATH [--runs N] [--settle MS] [-- options]\n");
      return 2;
    }
  }
  if (ours.Argv.empty() || bare.Argv.empty()) {
    std::fprintf(stderr, "start_bench: --program and --bare are required\n");
    return 2;
  }
  for (; i < argc; ++i) ours.Argv.emplace_back(argv[i]);
  latin.Argv = {bare.Argv[0], "--latin"};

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

  // Warm-up: libraries, fonts and icons in the page cache for all three.
  const std::vector<TProgram*> programs = {&bare, &ours, &latin};
  for (TProgram* program : programs)
    if (TimeToMapped(x, *program, 0).Millis < 0) {
      std::fprintf(stderr, "start_bench: %s mapped no window\n", program->Name.c_str());
      return 1;
    }
  for (int run = 0; run < runs; ++run)
    for (TProgram* program : programs) {
      const TRun result = TimeToMapped(x, *program, settleMs);
      if (result.Millis < 0) {
        std::fprintf(stderr, "start_bench: %s mapped no window\n", program->Name.c_str());
        return 1;
      }
      program->Millis.push_back(result.Millis);
      program->PeakMiB.push_back(result.PeakMiB);
    }
  xcb_disconnect(x);

  for (const TProgram* program : programs) {
    std::vector<double> sorted = program->Millis;
    std::sort(sorted.begin(), sorted.end());
    std::printf("start to mapped, %-13s median %6.1f ms  min %6.1f  max %6.1f;  peak memory median %5.1f MiB  (%d runs)\n",
                program->Name.c_str(), Median(sorted), sorted.front(), sorted.back(), Median(program->PeakMiB), runs);
  }
  // Each run of ours against the bare run just before it (the Chinese one)
  // or just after it (the empty one): both saw the machine in the same
  // state, which the medians alone do not ensure.
  const std::vector<double> time = Ratios(ours.Millis, bare.Millis);
  const std::vector<double> memory = Ratios(ours.PeakMiB, bare.PeakMiB);
  const std::vector<double> timeLatin = Ratios(ours.Millis, latin.Millis);
  std::printf("start ratio tarvik-sms/bare Qt window with Chinese text (median of paired runs): %.2f  (quartiles %s)\n",
              Median(time), Spread(time).c_str());
  std::printf("start memory ratio tarvik-sms/bare Qt window with Chinese text (median of paired runs): %.2f  "
              "(%.1f against %.1f MiB; quartiles %s)\n",
              Median(memory), Median(ours.PeakMiB), Median(bare.PeakMiB), Spread(memory).c_str());
  std::printf("start ratio tarvik-sms/bare Qt window with an empty line edit (median of paired runs): %.2f  (quartiles %s)\n",
              Median(timeLatin), Spread(timeLatin).c_str());
  return 0;
}
