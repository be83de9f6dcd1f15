// SPDX-License-Identifier: Apache-2.0
// The cost of one reply line appended to the window's log, with the log
// holding 10 lines and holding 100,000: it must not grow with the log.  Each
// append is followed by the event processing that shows it, as in the
// running program.  Runs on Qt's offscreen platform.
//
//   log_bench [--appends N]
#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "bench/bench_support.h"

namespace {

using tarvik::bench::Median;
using tarvik::bench::TClock;

// Microseconds for `appends` lines appended to a log that starts with
// `lines` lines, one round.
double MicrosPerLine(int lines, int appends) {
  tarvik::TSettings settings;
  TfrmMain frm(settings);
  frm.show();
  QString text;
  text.reserve(lines * 24);
  for (int i = 0; i < lines; ++i) text += QStringLiteral("错误代码：%1\n").arg(i);
  frm.mmoDisplay->setPlainText(text);
  QApplication::processEvents();

  const auto start = TClock::now();
  for (int i = 0; i < appends; ++i) {
    frm.AppendLogLine("错误代码：0");
    QApplication::processEvents();
  }
  const std::chrono::duration<double, std::micro> took = TClock::now() - start;
  return took.count() / appends;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int appends = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--appends") == 0 && i + 1 < argc) {
      appends = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: log_bench [--appends N]\n");
      return 2;
    }
  }
  QApplication app(argc, argv);
  MicrosPerLine(10, appends);  // warm-up: fonts, styles
  // Rounds alternate between the two, so that both see the same machine.
  std::vector<double> small, large;
  for (int round = 0; round < 7; ++round) {
    small.push_back(MicrosPerLine(10, appends));
    large.push_back(MicrosPerLine(100000, appends));
  }
  const double smallMedian = Median(small), largeMedian = Median(large);
  std::printf("log append at 10 lines:      %8.1f us per line (median of 7 rounds of %d)\n", smallMedian, appends);
  std::printf("log append at 100000 lines:  %8.1f us per line\n", largeMedian);
  std::printf("log append ratio 100000/10 lines: %.2f\n", largeMedian / smallMedian);
  return 0;
}
