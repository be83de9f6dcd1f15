// SPDX-License-Identifier: Apache-2.0
// cli_bench: tarvik-sms-send against the curl command line, both as
// processes, timed from spawn to exit, peak memory from wait4().
//
//   cli_bench large --sender PATH [--runs N]
//     One message of 1 KiB, 1 MiB and 16 MiB from a file, posted to a
//     loopback sink that reads the request and answers "0"; curl posts the
//     same body bytes from a file (--data-binary @FILE).  Time per message
//     byte and peak resident memory against the body's size.
//   cli_bench journal --sender PATH --gateway-demo PATH [--records N] [--parallel P]
//                     [--runs N] [--baseline PATH] [--journal-folder DIR]
//     The batch below at --parallel P (default 1) with its journal on disk,
//     against curl posting the same bodies (one at a time for P = 1, else
//     --parallel --parallel-max P), and the journal's flushes a record as
//     the fdatasync calls counted in our process (flush_counter).  With
//     --baseline, another build of the sender runs beside ours, measured
//     alike: what a change to the journal costs (with --journal-folder on
//     tmpfs, what it costs apart from the flushes).
//   cli_bench batch --sender PATH --gateway-demo PATH [--records N] [--runs N]
//     N personalised records (default 10,000) through the demo gateway at
//     --parallel 8, the journal on disk, against curl posting the same
//     prepared bodies with --http1.0 --parallel --parallel-max 8 (a
//     connection per message too).  Also the batch with its journal on
//     tmpfs, where a flush costs nearly nothing: the difference is what
//     the journal's flushes cost.
//   cli_bench small-batch --sender PATH --gateway-demo PATH [--runs N]
//     A batch of 1 and of 10 records at --parallel 8 (journal on tmpfs)
//     against our own single send and against curl sending the same
//     messages (--parallel --parallel-max 8), all through the demo gateway:
//     what a batch costs beyond its exchanges.  Beside them exchange_floor
//     makes the same exchanges and nothing else, on threads and in one
//     poll loop: what nine more exchanges cost at the least.
//   cli_bench rerun --sender PATH [--records N] [--runs N]
//     A rerun of a completed batch of N records (default 10,000): nothing
//     is sent, the journal settles every record, against md5sum of the
//     batch file and the journal (reading both whole is the least a rerun
//     can do).
// Runs alternate (ours, curl, curl, ours, ...) so that drift hits both; the
// median counts.  The ratio lines come last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "gateway/form.h"
#include "send/codepage.h"
#include "send/send_core.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvik::bench::Median;
using tarvik::bench::TClock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "cli_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct TRunResult {
  double Seconds = 0;
  long PeakKiB = 0;
  int Status = -1;
};

std::string gSelf;  // this program, for the "measure" wrapper

// Runs argv with stdin from `in` (or /dev/null), stdout to `out` (or
// /dev/null); stderr stays.  Through a fresh copy of this program (the
// "measure" mode), which forks and times the program: a child's peak
// memory as wait4() reports it includes the memory of the process it was
// spawned from, and this one holds the large bodies.
TRunResult RunProcess(const std::vector<std::string>& command, const std::string& in = "/dev/null",
                      const std::string& out = "/dev/null") {
  char resultPath[] = "/tmp/tarvik-cli-bench-result-XXXXXX";
  const int resultFd = mkstemp(resultPath);
  if (resultFd < 0) Die("mkstemp");
  close(resultFd);
  std::vector<std::string> argv = {gSelf, "measure", resultPath};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const TClock::time_point start = TClock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) Die("spawn " + command[0]);
  posix_spawn_file_actions_destroy(&actions);
  (void)start;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) Die("waitpid");
  TRunResult r;
  std::FILE* result = std::fopen(resultPath, "r");
  if (!result || std::fscanf(result, "%lf %ld %d", &r.Seconds, &r.PeakKiB, &r.Status) != 3) Die("measure");
  std::fclose(result);
  unlink(resultPath);
  return r;
}

// measure RESULT-FILE PROGRAM ARG...: runs the program, writes "seconds
// peak-KiB status" to RESULT-FILE.
int Measure(int argc, char** argv) {
  if (argc < 4) return 2;
  const TClock::time_point start = TClock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::FILE* result = std::fopen(argv[2], "w");
  if (!result) Die("result file");
  std::fprintf(result, "%.9f %ld %d\n", seconds, usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fclose(result);
  return 0;
}

// Reads each request (head, then Content-Length bytes, thrown away) and
// answers "0".
class TSink {
 public:
  TSink() {
    if (!acceptor_.Start([this](int c) { Serve(c); })) Die("listen");
  }
  int Port() const { return acceptor_.Port(); }
  std::size_t LastBody() const { return lastBody_; }

 private:
  void Serve(int c) {
    std::string head;
    std::size_t bodyLeft = 0, body = 0;
    bool inBody = false;
    for (;;) {
      if (inBody && bodyLeft == 0) break;
      const ssize_t n = recv(c, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) break;
      std::size_t used = static_cast<std::size_t>(n);
      if (!inBody) {
        head.append(buffer_.data(), used);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bodyLeft = tarvik::bench::RequestContentLength(std::string_view(head).substr(0, end + 2));
        used = head.size() - (end + 4);
        inBody = true;
      }
      const std::size_t take = std::min(used, bodyLeft);
      bodyLeft -= take;
      body += take;
    }
    lastBody_ = body;
    static constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";
    send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  }

  std::vector<char> buffer_ = std::vector<char>(1 << 20);  // for the acceptor's thread alone
  std::atomic<std::size_t> lastBody_{0};
  tarvik::bench::TLoopbackAcceptor acceptor_;
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Die("write " + path.string());
}

// A message of about `size` bytes: Chinese and ASCII lines, as notices are.
std::string Message(std::size_t size) {
  static constexpr std::string_view kLine = "您好，明天上午十点在三楼会议室开会，请准时参加。Meeting at 10:00, room 3.\n";
  std::string text;
  text.reserve(size + kLine.size());
  while (text.size() + kLine.size() <= size) text += kLine;
  while (text.size() < size) text += 'x';
  return text;
}

std::string Arg(int argc, char** argv, std::string_view name, const char* fallback = nullptr) {
  for (int i = 2; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  if (!fallback) {
    std::fprintf(stderr, "cli_bench: %.*s is needed\n", static_cast<int>(name.size()), name.data());
    std::exit(2);
  }
  return fallback;
}

int Large(int argc, char** argv) {
  const std::string sender = Arg(argc, argv, "--sender");
  const int runs = std::atoi(Arg(argc, argv, "--runs", "5").c_str());
  const fs::path dir = fs::temp_directory_path() / ("tarvik-cli-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  TSink sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(sink.Port()) + "/sdk/send";
  const tarvik::TCodePage utf8("UTF-8");

  struct TRow {
    const char* Name;
    std::size_t Size;
  } rows[] = {{"1KiB", 1 << 10}, {"1MiB", 1 << 20}, {"16MiB", 16 << 20}};
  std::vector<std::string> ratios;
  double firstOurs = 0, firstCurl = 0, lastOurs = 0, lastCurl = 0;
  for (const TRow& row : rows) {
    const std::string message = Message(row.Size);
    WriteFile(dir / "message.txt", message);
    // The exact body ours sends: the same field list, encoded by our code
    // (the sink checks its length).
    tarvik::TSendInput input{"demo", "", "13800000000", message};
    const std::string body = tarvik::EncodeFormBody(*tarvik::BuildFieldList(input, utf8));
    WriteFile(dir / "body", body);

    const std::vector<std::string> ours = {sender, "--gateway", "127.0.0.1:" + std::to_string(sink.Port()),
                                           "--user", "demo", "--tel", "13800000000", "--codepage", "UTF-8",
                                           "--message-file", (dir / "message.txt").string()};
    const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "--http1.0", "-H",
                                           "Content-Type: application/x-www-form-urlencoded",
                                           "--data-binary", "@" + (dir / "body").string(), url};
    std::vector<double> oursTime, curlTime, oursMem, curlMem;
    for (int i = 0; i < runs * 2; ++i) {
      const bool oursFirst = (i / 2 + i) % 2 == 0;  // ours, curl, curl, ours, ...
      const TRunResult r = RunProcess(oursFirst ? ours : curl);
      if (r.Status != 0 || sink.LastBody() != body.size()) {
        std::fprintf(stderr, "cli_bench: %s run failed (status %d, %zu of %zu body bytes)\n",
                     oursFirst ? "our" : "curl", r.Status, sink.LastBody(), body.size());
        return 1;
      }
      (oursFirst ? oursTime : curlTime).push_back(r.Seconds);
      (oursFirst ? oursMem : curlMem).push_back(static_cast<double>(r.PeakKiB));
    }
    const double t1 = Median(oursTime), t2 = Median(curlTime);
    const double m1 = Median(oursMem), m2 = Median(curlMem);
    const double bodyKiB = static_cast<double>(body.size()) / 1024;
    std::printf("large message %-5s (body %.0f KiB): ours %8.2f ms %6.2f ns/byte peak %7.0f KiB | "
                "curl %8.2f ms %6.2f ns/byte peak %7.0f KiB\n",
                row.Name, bodyKiB, t1 * 1e3, t1 * 1e9 / static_cast<double>(row.Size), m1, t2 * 1e3,
                t2 * 1e9 / static_cast<double>(row.Size), m2);
    std::printf("large message %-5s peak memory beyond the body: ours %.0f KiB, curl %.0f KiB\n", row.Name,
                m1 - bodyKiB, m2 - bodyKiB);
    char line[256];
    std::snprintf(line, sizeof line, "large message ratio ours/curl %s: time %.2f, peak memory %.2f", row.Name,
                  t1 / t2, m1 / m2);
    ratios.push_back(line);
    if (&row == &rows[0]) {
      firstOurs = t1;
      firstCurl = t2;
    }
    lastOurs = t1;
    lastCurl = t2;
  }
  // What each further message byte costs, the start-up of either program
  // taken out: the 16 MiB run against the 1 KiB run.
  const double bytes = static_cast<double>(rows[2].Size - rows[0].Size);
  const double perOurs = (lastOurs - firstOurs) * 1e9 / bytes, perCurl = (lastCurl - firstCurl) * 1e9 / bytes;
  std::printf("large message per further byte (16 MiB run less 1 KiB run): ours %.2f ns, curl %.2f ns\n",
              perOurs, perCurl);
  char line[128];
  std::snprintf(line, sizeof line, "large message ratio ours/curl per further byte: %.2f", perOurs / perCurl);
  ratios.push_back(line);
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  fs::remove_all(dir);
  return 0;
}

// The demo gateway on a free port; its accepted messages go to `out`.
struct TDemo {
  pid_t Pid = -1;
  int Port = 0;
};

TDemo StartDemo(const std::string& path, const fs::path& passwordFile, const fs::path& out) {
  int err[2];
  if (pipe(err) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> argv = {path, "--listen", "127.0.0.1:0", "--password-file", passwordFile.string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  TDemo demo;
  if (posix_spawn(&demo.Pid, path.c_str(), &actions, nullptr, args.data(), environ) != 0) Die("spawn demo");
  close(err[1]);
  std::string text;
  char buffer[512];
  while (text.find('\n') == std::string::npos) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Its log lines are not wanted; the pipe is drained by a thread.
  std::thread([fd = err[0]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();
  const std::size_t at = text.find("127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "cli_bench: the demo gateway did not start: %s\n", text.c_str());
    std::exit(2);
  }
  demo.Port = std::atoi(text.c_str() + at + 10);
  return demo;
}

std::size_t CountLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// The message template of the batch benchmarks.
constexpr std::string_view kBatchTemplate = "尊敬的{name}：您的验证码是{code}，十分钟内有效。";

// A batch of `records` personalised records in dir/batch.csv (for
// kBatchTemplate), and the same messages as curl's prepared bodies in
// dir/bodies/, posted by dir/curl.conf.
void WriteBatchFiles(const fs::path& dir, std::size_t records, const std::string& url, const std::string& password) {
  fs::create_directories(dir / "bodies");
  const tarvik::TCodePage utf8("UTF-8");
  std::string csv = "tel,name,code\n";
  std::string config;
  for (std::size_t i = 0; i < records; ++i) {
    const std::string tel = "138" + std::to_string(10000000 + i);
    const std::string name = "客户" + std::to_string(i);
    const std::string code = std::to_string(100000 + (i * 7919) % 900000);
    csv += tel + "," + name + "," + code + "\n";
    const std::string message = "尊敬的" + name + "：您的验证码是" + code + "，十分钟内有效。";
    tarvik::TSendInput input{"demo", password, tel, message};
    const fs::path body = dir / "bodies" / std::to_string(i);
    WriteFile(body, tarvik::EncodeFormBody(*tarvik::BuildFieldList(input, utf8)));
    if (i > 0) config += "next\n";
    config += "url = \"" + url + "\"\noutput = \"/dev/null\"\nhttp1.0\nsilent\n"
              "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
              "data-binary = \"@" + body.string() + "\"\n";
  }
  WriteFile(dir / "batch.csv", csv);
  WriteFile(dir / "curl.conf", config);
}

// The messages the demo gateway accepted since the last call (it may still
// be writing the last lines of a run that reached `expected`).
std::size_t AcceptedLines(const fs::path& accepted, std::size_t expected) {
  std::size_t n = CountLines(accepted);
  for (int i = 0; i < 100 && n < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountLines(accepted);
  }
  fs::resize_file(accepted, 0);
  return n;
}

// The demo gateway on a free port, its password in dir/password and the
// messages it accepts in dir/accepted.txt.
TDemo StartDemoIn(const std::string& demoPath, const fs::path& dir, const std::string& password) {
  WriteFile(dir / "password", password + "\n");
  fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
  return StartDemo(demoPath, dir / "password", dir / "accepted.txt");
}

// The range of a list of values, "low-high".
std::string Range(const std::vector<double>& values, double scale, const char* format) {
  if (values.empty()) return "-";
  char low[32], high[32];
  std::snprintf(low, sizeof low, format, *std::min_element(values.begin(), values.end()) * scale);
  std::snprintf(high, sizeof high, format, *std::max_element(values.begin(), values.end()) * scale);
  return std::string(low) + "-" + high;
}

int JournalOnDisk(int argc, char** argv) {
  const std::string sender = Arg(argc, argv, "--sender");
  const std::string demoPath = Arg(argc, argv, "--gateway-demo");
  const std::string baseline = Arg(argc, argv, "--baseline", "");
  const std::size_t records = std::strtoull(Arg(argc, argv, "--records", "10000").c_str(), nullptr, 10);
  const unsigned parallel = static_cast<unsigned>(std::atoi(Arg(argc, argv, "--parallel", "1").c_str()));
  const int runs = std::atoi(Arg(argc, argv, "--runs", "3").c_str());
  const fs::path dir = fs::temp_directory_path() / ("tarvik-journal-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string password = "bench-password";
  const TDemo demo = StartDemoIn(demoPath, dir, password);
  const std::string gateway = "127.0.0.1:" + std::to_string(demo.Port);
  WriteBatchFiles(dir, records, "http://" + gateway + "/sdk/send", password);
  WriteFile(dir / "stdin", password + "\n");
  // --journal-folder: somewhere else for the journal (tmpfs, to see what
  // the journal costs without its flushes).
  const fs::path journalFolder = Arg(argc, argv, "--journal-folder", dir.c_str());
  const fs::path journal = journalFolder / ("tarvik-bench-" + std::to_string(getpid()) + ".journal");
  const fs::path counts = dir / "flushes";
  const std::string where = journalFolder == dir ? "on disk" : "in " + journalFolder.string();

  const auto ours = [&](const std::string& program) {
    return std::vector<std::string>{program, "--gateway", gateway, "--user", "demo", "--codepage", "UTF-8",
                                    "--password-stdin", "--batch", (dir / "batch.csv").string(), "--message",
                                    std::string(kBatchTemplate), "--parallel", std::to_string(parallel),
                                    "--quiet", "--journal", journal.string()};
  };
  std::vector<std::string> curl = {"curl", "-s", "-K", (dir / "curl.conf").string()};
  if (parallel > 1)
    curl.insert(curl.begin() + 2, {"--no-progress-meter", "--parallel", "--parallel-max", std::to_string(parallel)});

  struct TSide {
    std::vector<double> Seconds, Flushes, FolderFlushes;
  };
  std::map<std::string, TSide> sides;
  // A sender's run on a new journal, its fdatasync and fsync calls counted.
  const auto runSender = [&](const std::string& who, const std::string& program) {
    fs::remove(journal);
    fs::remove(counts);
    setenv("LD_PRELOAD", TARVIK_FLUSH_COUNTER, 1);
    setenv("TARVIK_FLUSH_COUNT", counts.c_str(), 1);
    const TRunResult r = RunProcess(ours(program), (dir / "stdin").string());
    unsetenv("LD_PRELOAD");
    unsetenv("TARVIK_FLUSH_COUNT");
    const std::size_t n = AcceptedLines(dir / "accepted.txt", records);
    if (r.Status != 0 || n != records) {
      std::fprintf(stderr, "cli_bench: %s run failed (status %d, %zu of %zu accepted)\n", who.c_str(), r.Status, n,
                   records);
      kill(demo.Pid, SIGTERM);
      std::exit(1);
    }
    unsigned long fdatasyncs = 0, fsyncs = 0, a = 0, b = 0;
    std::FILE* f = std::fopen(counts.c_str(), "r");
    while (f && std::fscanf(f, "fdatasync %lu fsync %lu\n", &a, &b) == 2) {
      fdatasyncs += a;
      fsyncs += b;
    }
    if (f) std::fclose(f);
    TSide& side = sides[who];
    side.Seconds.push_back(r.Seconds);
    side.Flushes.push_back(static_cast<double>(fdatasyncs));
    side.FolderFlushes.push_back(static_cast<double>(fsyncs));
  };
  for (int i = 0; i < runs * 2; ++i) {
    if ((i / 2 + i) % 2 == 0) {  // ours, curl, curl, ours, ...
      runSender("ours", sender);
      if (!baseline.empty()) runSender("baseline", baseline);
    } else {
      const TRunResult r = RunProcess(curl);
      const std::size_t n = AcceptedLines(dir / "accepted.txt", records);
      if (r.Status != 0 || n != records) {
        std::fprintf(stderr, "cli_bench: curl run failed (status %d, %zu of %zu accepted)\n", r.Status, n, records);
        kill(demo.Pid, SIGTERM);
        std::exit(1);
      }
      sides["curl"].Seconds.push_back(r.Seconds);
    }
  }
  kill(demo.Pid, SIGTERM);
  waitpid(demo.Pid, nullptr, 0);

  const double n = static_cast<double>(records);
  const double tCurl = Median(sides["curl"].Seconds);
  std::vector<std::string> ratios;
  for (const char* who : {"ours", "baseline"}) {
    if (!sides.count(who)) continue;
    const TSide& side = sides[who];
    const double t = Median(side.Seconds);
    std::vector<double> pairs, perRecord;
    for (std::size_t k = 0; k < side.Seconds.size() && k < sides["curl"].Seconds.size(); ++k)
      pairs.push_back(side.Seconds[k] / sides["curl"].Seconds[k]);
    for (const double f : side.Flushes) perRecord.push_back(f / n);
    std::printf("journal %s --parallel %u, %zu records: %s %.3f s (%s) %.1f us a record | curl %.3f s (%s) | "
                "%.4f flushes a record (%s; %.0f fdatasync, %.0f fsync a run)\n",
                where.c_str(), parallel, records, who, t, Range(side.Seconds, 1, "%.3f").c_str(), t * 1e6 / n, tCurl,
                Range(sides["curl"].Seconds, 1, "%.3f").c_str(), Median(perRecord),
                Range(perRecord, 1, "%.4f").c_str(), Median(side.Flushes), Median(side.FolderFlushes));
    const double goal = parallel == 1 ? 1.6 : parallel == 8 ? 0.6 : parallel == 32 ? 0.45 : 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "journal ratio --parallel %u, %zu records: %s/curl %.2f (pairs %s%s%s), flushes a record %.4f%s",
                  parallel, records, who, t / tCurl, Range(pairs, 1, "%.2f").c_str(), goal > 0 ? "; goal <= " : "",
                  goal > 0 ? (std::to_string(goal).substr(0, 4)).c_str() : "", Median(perRecord),
                  parallel == 1 ? " (goal 1.0)" : "");
    ratios.push_back(line);
  }
  if (sides.count("baseline")) {
    char line[160];
    std::snprintf(line, sizeof line, "journal ratio --parallel %u, %zu records: ours/baseline %.3f", parallel, records,
                  Median(sides["ours"].Seconds) / Median(sides["baseline"].Seconds));
    ratios.push_back(line);
  }
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  fs::remove(journal);
  fs::remove_all(dir);
  return 0;
}

int Batch(int argc, char** argv) {
  const std::string sender = Arg(argc, argv, "--sender");
  const std::string demoPath = Arg(argc, argv, "--gateway-demo");
  const std::size_t records = std::strtoull(Arg(argc, argv, "--records", "10000").c_str(), nullptr, 10);
  const int runs = std::atoi(Arg(argc, argv, "--runs", "3").c_str());
  const fs::path dir = fs::temp_directory_path() / ("tarvik-batch-bench-" + std::to_string(getpid()));
  const fs::path shm = fs::path("/dev/shm") / ("tarvik-batch-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "bodies");
  const bool haveShm = fs::is_directory("/dev/shm") && fs::create_directories(shm);

  const std::string password = "bench-password";
  WriteFile(dir / "password", password + "\n");
  fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path accepted = dir / "accepted.txt";
  const TDemo demo = StartDemo(demoPath, dir / "password", accepted);
  const std::string gateway = "127.0.0.1:" + std::to_string(demo.Port);
  const std::string url = "http://" + gateway + "/sdk/send";

  WriteBatchFiles(dir, records, url, password);
  WriteFile(dir / "stdin", password + "\n");

  const auto ours = [&](const fs::path& journal) {
    fs::remove(journal);
    return std::vector<std::string>{sender, "--gateway", gateway, "--user", "demo", "--codepage", "UTF-8",
                                    "--password-stdin", "--batch", (dir / "batch.csv").string(),
                                    "--message", std::string(kBatchTemplate), "--parallel", "8", "--quiet",
                                    "--journal", journal.string()};
  };
  const std::vector<std::string> curl = {"curl", "-s", "--parallel", "--parallel-max", "8", "-K",
                                         (dir / "curl.conf").string()};

  std::map<std::string, std::vector<double>> times;
  const auto check = [&](const char* who, const TRunResult& r) {
    const std::size_t n = AcceptedLines(accepted, records);
    if (r.Status != 0 || n != records) {
      std::fprintf(stderr, "cli_bench: %s run failed (status %d, %zu of %zu accepted)\n", who, r.Status, n,
                   records);
      kill(demo.Pid, SIGTERM);
      std::exit(1);
    }
  };
  for (int i = 0; i < runs * 2; ++i) {
    const bool oursFirst = (i / 2 + i) % 2 == 0;
    if (oursFirst) {
      const TRunResult r = RunProcess(ours(dir / "batch.journal"), (dir / "stdin").string());
      check("our", r);
      times["ours"].push_back(r.Seconds);
      if (haveShm) {
        const TRunResult s = RunProcess(ours(shm / "batch.journal"), (dir / "stdin").string());
        check("our (journal on tmpfs)", s);
        times["tmpfs"].push_back(s.Seconds);
      }
    } else {
      const TRunResult r = RunProcess(curl);
      check("curl", r);
      times["curl"].push_back(r.Seconds);
    }
  }
  kill(demo.Pid, SIGTERM);
  waitpid(demo.Pid, nullptr, 0);

  const double t1 = Median(times["ours"]), t2 = Median(times["curl"]);
  const double n = static_cast<double>(records);
  std::printf("batch %zu records --parallel 8, demo gateway: ours %.3f s (%.0f messages/s), "
              "curl %.3f s (%.0f messages/s)\n", records, t1, n / t1, t2, n / t2);
  if (haveShm) {
    const double t3 = Median(times["tmpfs"]);
    std::printf("batch journal: on disk %.3f s, on tmpfs %.3f s: the flushes cost %.1f us a record (%.0f%%)\n",
                t1, t3, (t1 - t3) * 1e6 / n, (t1 - t3) * 100 / t1);
  }
  std::printf("batch ratio ours/curl (time, journal on disk): %.2f\n", t1 / t2);
  fs::remove_all(dir);
  if (haveShm) fs::remove_all(shm);
  return 0;
}


// A fresh folder for a run's files, on tmpfs where there is one (so that a
// journal's flush costs next to nothing), else in the temporary folder.
fs::path ScratchFolder(const char* name) {
  const std::string leaf = std::string(name) + "-" + std::to_string(getpid());
  fs::path dir = fs::path("/dev/shm") / leaf;
  std::error_code error;
  if (!fs::is_directory("/dev/shm") || !fs::create_directories(dir, error)) {
    dir = fs::temp_directory_path() / leaf;
    fs::create_directories(dir);
  }
  return dir;
}

// Runs each command `runs` times, interleaved (a, b, c, c, b, a, ...) so
// that drift hits all alike, its standard input from `inputs[k]` (or
// /dev/null); the median seconds of each.  Ends the program when a run
// fails; `before` runs ahead of every run of command k.
std::vector<double> Interleaved(const std::vector<std::vector<std::string>>& commands, int runs,
                                const std::function<void(std::size_t)>& before = nullptr,
                                const std::vector<std::string>& inputs = {}) {
  std::vector<std::vector<double>> times(commands.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t j = 0; j < commands.size(); ++j) {
      const std::size_t k = round % 2 == 0 ? j : commands.size() - 1 - j;
      if (before) before(k);
      const TRunResult r = RunProcess(commands[k], k < inputs.size() ? inputs[k] : "/dev/null");
      if (r.Status != 0) {
        std::fprintf(stderr, "cli_bench: %s exited with %d\n", commands[k][0].c_str(), r.Status);
        std::exit(1);
      }
      times[k].push_back(r.Seconds);
    }
  }
  std::vector<double> medians;
  for (const auto& t : times) medians.push_back(Median(t));
  return medians;
}

int SmallBatch(int argc, char** argv) {
  const std::string sender = Arg(argc, argv, "--sender");
  const std::string demoPath = Arg(argc, argv, "--gateway-demo");
  const int runs = std::atoi(Arg(argc, argv, "--runs", "21").c_str());
  const fs::path dir = ScratchFolder("tarvik-small-batch-bench");
  const std::string password = "bench-password";
  WriteFile(dir / "password", password + "\n");
  fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
  const TDemo demo = StartDemo(demoPath, dir / "password", "/dev/null");
  const std::string gateway = "127.0.0.1:" + std::to_string(demo.Port);
  const std::string url = "http://" + gateway + "/sdk/send";
  const tarvik::TCodePage utf8("UTF-8");
  const std::string message = "您好，明天上午十点开会。";
  const std::string passwordInput = (dir / "password").string();

  const std::vector<std::string> single = {sender, "--gateway", gateway, "--user", "demo", "--codepage", "UTF-8",
                                           "--password-stdin", "--tel", "13800000000", "--message", message};
  // One series for both sizes, so that the differences between them are
  // not the machine's drift between two series: [0] our single send, then
  // for 1 and for 10 records ours, curl's, and the floor's on threads and
  // in one poll loop.
  const std::size_t sizes[2] = {1, 10};
  std::vector<std::vector<std::string>> commands = {single};
  std::vector<fs::path> journals;
  for (const std::size_t records : sizes) {
    std::string csv = "tel\n";
    std::string config;
    for (std::size_t i = 0; i < records; ++i) {
      const std::string tel = "138" + std::to_string(10000000 + i);
      csv += tel + "\n";
      tarvik::TSendInput input{"demo", password, tel, message};
      const fs::path body = dir / ("body" + std::to_string(i));
      WriteFile(body, tarvik::EncodeFormBody(*tarvik::BuildFieldList(input, utf8)));
      if (i > 0) config += "next\n";
      config += "url = \"" + url + "\"\noutput = \"/dev/null\"\nhttp1.0\n"
                "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
                "data-binary = \"@" + body.string() + "\"\n";
    }
    const fs::path batch = dir / ("batch" + std::to_string(records) + ".csv");
    const fs::path curlConfig = dir / ("curl" + std::to_string(records) + ".conf");
    journals.push_back(dir / ("batch" + std::to_string(records) + ".journal"));
    WriteFile(batch, csv);
    WriteFile(curlConfig, config);
    commands.push_back({sender, "--gateway", gateway, "--user", "demo", "--codepage", "UTF-8", "--password-stdin",
                        "--batch", batch.string(), "--message", message, "--parallel", "8", "--quiet", "--journal",
                        journals.back().string()});
    commands.push_back({"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "8", "-K",
                        curlConfig.string()});
    for (const char* mode : {"threads", "poll"})
      commands.push_back({TARVIK_EXCHANGE_FLOOR, mode, std::to_string(demo.Port), std::to_string(records), "8",
                          (dir / "body0").string()});
  }
  const auto at = [](std::size_t size, std::size_t what) { return 1 + size * 4 + what; };  // what: ours, curl, threads, poll
  std::vector<std::string> inputs(commands.size(), "/dev/null");
  inputs[0] = inputs[at(0, 0)] = inputs[at(1, 0)] = passwordInput;
  const std::vector<double> t = Interleaved(
      commands, runs,
      [&](std::size_t k) {
        for (std::size_t size = 0; size < 2; ++size)
          if (k == at(size, 0)) fs::remove(journals[size]);
      },
      inputs);
  for (std::size_t size = 0; size < 2; ++size)
    std::printf("small batch %2zu records --parallel 8 (journal on tmpfs, demo gateway): ours %.2f ms | our single "
                "send %.2f ms | curl %.2f ms\n",
                sizes[size], t[at(size, 0)] * 1e3, t[0] * 1e3, t[at(size, 1)] * 1e3);
  // What a batch of ten may cost beyond our single send for the ratio 1.2,
  // against what the nine more exchanges cost at the least.
  std::printf("small batch nine more exchanges (10 records against 1): ours %.2f ms | floor on 8 threads %.2f ms | "
              "floor in one poll loop %.2f ms; a ratio of 1.2 to our single send leaves %.2f ms for them and the "
              "batch's own work (a batch of 1 takes %.2f ms of it)\n",
              (t[at(1, 0)] - t[at(0, 0)]) * 1e3, (t[at(1, 2)] - t[at(0, 2)]) * 1e3, (t[at(1, 3)] - t[at(0, 3)]) * 1e3,
              0.2 * t[0] * 1e3, (t[at(0, 0)] - t[0]) * 1e3);
  std::vector<std::string> ratios;
  for (std::size_t size = 0; size < 2; ++size) {
    char line[200];
    std::snprintf(line, sizeof line, "small batch ratio %zu records: ours/our single send %.2f, ours/curl %.2f",
                  sizes[size], t[at(size, 0)] / t[0], t[at(size, 0)] / t[at(size, 1)]);
    ratios.push_back(line);
  }
  kill(demo.Pid, SIGTERM);
  waitpid(demo.Pid, nullptr, 0);
  for (const std::string& r : ratios) std::printf("%s\n", r.c_str());
  fs::remove_all(dir);
  return 0;
}

int Rerun(int argc, char** argv) {
  const std::string sender = Arg(argc, argv, "--sender");
  const std::size_t records = std::strtoull(Arg(argc, argv, "--records", "10000").c_str(), nullptr, 10);
  const int runs = std::atoi(Arg(argc, argv, "--runs", "11").c_str());
  const fs::path dir = ScratchFolder("tarvik-rerun-bench");
  TSink sink;
  const std::string gateway = "127.0.0.1:" + std::to_string(sink.Port());
  std::string csv = "tel,name,code\n";
  for (std::size_t i = 0; i < records; ++i)
    csv += "138" + std::to_string(10000000 + i) + ",客户" + std::to_string(i) + "," +
           std::to_string(100000 + (i * 7919) % 900000) + "\n";
  const fs::path batch = dir / "batch.csv", journal = dir / "batch.journal";
  WriteFile(batch, csv);
  const std::vector<std::string> ours = {sender, "--gateway", gateway, "--user", "demo", "--codepage", "UTF-8",
                                         "--batch", batch.string(), "--message",
                                         "尊敬的{name}：您的验证码是{code}，十分钟内有效。", "--parallel", "8",
                                         "--quiet", "--journal", journal.string()};
  const TRunResult first = RunProcess(ours);  // sends them all
  if (first.Status != 0) {
    std::fprintf(stderr, "cli_bench: the first run exited with %d\n", first.Status);
    return 1;
  }
  const std::vector<std::string> md5sum = {"md5sum", batch.string(), journal.string()};
  const std::vector<double> t = Interleaved({ours, md5sum}, runs);
  const double n = static_cast<double>(records);
  std::printf("rerun of a completed batch, %zu records (csv %.1f MiB, journal %.1f MiB): ours %.2f ms "
              "(%.3f us a record) | md5sum of both %.2f ms\n",
              records, static_cast<double>(fs::file_size(batch)) / (1 << 20),
              static_cast<double>(fs::file_size(journal)) / (1 << 20), t[0] * 1e3, t[0] * 1e6 / n, t[1] * 1e3);
  std::printf("rerun ratio %zu records: ours/md5sum %.2f\n", records, t[0] / t[1]);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  gSelf = fs::canonical("/proc/self/exe").string();
  if (mode == "measure") return Measure(argc, argv);
  if (mode == "journal") return JournalOnDisk(argc, argv);
  if (mode == "large") return Large(argc, argv);
  if (mode == "batch") return Batch(argc, argv);
  if (mode == "small-batch") return SmallBatch(argc, argv);
  if (mode == "rerun") return Rerun(argc, argv);
  std::fprintf(stderr, "usage: cli_bench large|batch|small-batch|rerun --sender PATH [--gateway-demo PATH] "
                       "[--runs N] [--records N]\n");
  return 2;
}
