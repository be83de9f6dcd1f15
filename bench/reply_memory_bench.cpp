// SPDX-License-Identifier: Apache-2.0
// reply_memory_bench: what a large reply costs the command-line sender.
//
// 1. Peak memory for a reply of 1 GiB, read to the close and chunked, with
//    max_reply_bytes raised to fit.  A send with a one-byte reply gives the
//    sender's own size, so that what the reply costs shows on its own: the
//    ratio lines are that cost over the reply's size (1.00: the reply is
//    held once, never copied whole).
// 2. A 16 MiB reply (framed by Content-Length) against the curl command
//    line fetching the same reply, both writing it to /dev/null: time from
//    spawn to exit and peak memory, in pairs run alternately (ours, curl,
//    curl, ours, ...) so that drift hits both; the medians count.  Once as
//    ASCII text and once as Chinese text (three bytes a character), since
//    the two take different paths through the reply's decoding.
//
// A loopback server thread answers each request with the reply, built
// from one 1 MiB block sent again and again so that this process stays
// small; each program runs as a child process (standard output to
// /dev/null) and its peak resident size comes from wait4's rusage.  (A
// forked child's peak counts this process's size too, but only as a floor:
// it is far below either program's peak here.)
//
//   reply_memory_bench [--mib N] [--pairs N]
//     --mib: size of the first part's reply (default 1024; 0 skips it)
//     --pairs: pairs of runs of the second part (default 21)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"

namespace {

using tarvik::bench::Median;
using tarvik::bench::Quantile;

enum class TFraming { UntilClose, Chunked, Tiny, Length };

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A 1 MiB block of Chinese text (the last bytes ASCII, to fill it).
std::string ChineseBlock() {
  static constexpr std::string_view kText = "短信已提交，等待网关确认。";
  std::string block;
  block.reserve(1 << 20);
  while (block.size() + kText.size() <= (1 << 20)) block += kText;
  block.resize(1 << 20, 'x');
  return block;
}

// What the server sends next: the framing, the reply's size and its block.
struct TReplyPlan {
  std::atomic<TFraming> Framing{TFraming::Tiny};
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<const std::string*> Block{nullptr};
};

void Serve(int fd, const TReplyPlan& plan) {
  if (!tarvik::bench::ReadRequest([fd](char* b, std::size_t n) { return recv(fd, b, n, 0); })) return;
  const std::string& block = *plan.Block.load();
  const std::uint64_t bytes = plan.Bytes.load();
  const auto body = [&] {
    bool ok = true;
    for (std::uint64_t sent = 0; ok && sent < bytes; sent += block.size()) ok = SendAll(fd, block);
    return ok;
  };
  switch (plan.Framing.load()) {
    case TFraming::Tiny:
      SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0");
      break;
    case TFraming::UntilClose:
      if (SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n")) body();
      break;
    case TFraming::Length:
      if (SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n")) body();
      break;
    case TFraming::Chunked: {
      bool ok = SendAll(fd, "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      for (std::uint64_t sent = 0; ok && sent < bytes; sent += block.size()) {
        ok = SendAll(fd, size) && SendAll(fd, block) && SendAll(fd, "\r\n");
      }
      if (ok) SendAll(fd, "0\r\n\r\n");
      break;
    }
  }
}

struct TRun {
  int Status = -1;
  double PeakMiB = 0;
  double Seconds = 0;
  double CpuSeconds = 0;  // user and system
};

TRun Run(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  TRun run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  clock_gettime(CLOCK_MONOTONIC, &end);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.PeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  run.Seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.CpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return run;
}

std::vector<std::string> Sender(int port, const std::string& config) {
  return {TARVIK_SMS_SEND, "--config", config, "--gateway", "127.0.0.1:" + std::to_string(port), "--tel", "1",
          "--message", "hi"};
}

// The first part: peak memory for a reply of `mib` MiB, two framings.
void LargeReplies(int port, const std::string& config, TReplyPlan& plan, std::uint64_t mib) {
  plan.Framing = TFraming::Tiny;
  const TRun tiny = Run(Sender(port, config));
  std::printf("sender, one-byte reply: peak %.1f MiB (exit %d)\n", tiny.PeakMiB, tiny.Status);
  plan.Bytes = mib << 20;
  const double replyMiB = static_cast<double>(mib);
  double ratios[2] = {0, 0};
  const struct {
    TFraming Framing;
    const char* Name;
  } kinds[] = {{TFraming::UntilClose, "read to the close"}, {TFraming::Chunked, "chunked"}};
  for (int k = 0; k < 2; ++k) {
    plan.Framing = kinds[k].Framing;
    const TRun run = Run(Sender(port, config));
    ratios[k] = (run.PeakMiB - tiny.PeakMiB) / replyMiB;
    std::printf("sender, %llu MiB reply %s: peak %.1f MiB in %.2f s (exit %d)\n",
                static_cast<unsigned long long>(mib), kinds[k].Name, run.PeakMiB, run.Seconds, run.Status);
  }
  std::printf("reply memory ratio (peak - sender alone) / reply, read to the close: %.3f\n", ratios[0]);
  std::printf("reply memory ratio (peak - sender alone) / reply, chunked: %.3f\n", ratios[1]);
}

// The second part: a 16 MiB reply, ours against curl.  Returns the ratio
// lines, printed last.
std::string AgainstCurl(int port, const std::string& config, TReplyPlan& plan, const char* name,
                        const std::string& block, int pairs) {
  constexpr std::uint64_t kMiB = 16;
  plan.Framing = TFraming::Length;
  plan.Bytes = kMiB << 20;
  plan.Block = &block;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sdk/send";
  const std::vector<std::string> ours = Sender(port, config);
  const std::vector<std::string> curl = {"curl", "-s", "--http1.0", "--data-binary", "content=hi&aimcodes=1", url};
  std::vector<double> oursTime, curlTime, oursCpu, curlCpu, oursPeak, curlPeak;
  for (int i = 0; i < 2 * pairs; ++i) {
    const bool oursNow = (i / 2 + i) % 2 == 0;  // ours, curl, curl, ours, ...
    const TRun run = Run(oursNow ? ours : curl);
    if (run.Status != 0) {
      std::fprintf(stderr, "reply_memory_bench: %s exited with %d\n", oursNow ? "the sender" : "curl", run.Status);
      std::exit(1);
    }
    (oursNow ? oursTime : curlTime).push_back(run.Seconds * 1e3);
    (oursNow ? oursCpu : curlCpu).push_back(run.CpuSeconds * 1e3);
    (oursNow ? oursPeak : curlPeak).push_back(run.PeakMiB);
  }
  const double t1 = Median(oursTime), t2 = Median(curlTime);
  const double c1 = Median(oursCpu), c2 = Median(curlCpu);
  const double p1 = Median(oursPeak), p2 = Median(curlPeak);
  // The ranges: the middle 80% of the runs.
  std::printf("16 MiB reply, %s: ours %.2f ms (%.2f-%.2f), curl %.2f ms (%.2f-%.2f); CPU ours %.2f ms, curl %.2f ms; "
              "peak ours %.1f MiB (reply + %.1f), curl %.1f MiB\n",
              name, t1, Quantile(oursTime, 0.1), Quantile(oursTime, 0.9), t2, Quantile(curlTime, 0.1),
              Quantile(curlTime, 0.9), c1, c2, p1, p1 - static_cast<double>(kMiB), p2);
  char line[256];
  std::snprintf(line, sizeof line,
                "reply memory ratio ours/curl, 16 MiB reply %s: time %.2f, CPU %.2f; peak ours - reply %.1f MiB\n",
                name, t1 / t2, c1 / c2, p1 - static_cast<double>(kMiB));
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int pairs = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: reply_memory_bench [--mib N] [--pairs N]\n");
      return 2;
    }
  }

  char dir[] = "/tmp/tarvik-reply-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string config = std::string(dir) + "/tarvik-sms.conf";
  if (FILE* f = std::fopen(config.c_str(), "w")) {
    const std::uint64_t limit = (std::max<std::uint64_t>(mib, 16) << 20) + (1 << 20);
    std::fprintf(f, "[gateway]\nmax_reply_bytes = %llu\n", static_cast<unsigned long long>(limit));
    std::fclose(f);
  }

  const std::string ascii(1 << 20, 'x');
  const std::string chinese = ChineseBlock();
  TReplyPlan plan;
  plan.Block = &ascii;
  tarvik::bench::TLoopbackAcceptor acceptor;
  if (!acceptor.Start([&plan](int fd) { Serve(fd, plan); })) {
    std::perror("listen");
    return 1;
  }

  if (mib != 0) LargeReplies(acceptor.Port(), config, plan, mib);
  std::string ratios = AgainstCurl(acceptor.Port(), config, plan, "ASCII", ascii, pairs);
  ratios += AgainstCurl(acceptor.Port(), config, plan, "Chinese", chinese, pairs);
  std::fputs(ratios.c_str(), stdout);
  unlink(config.c_str());
  rmdir(dir);
  return 0;
}
