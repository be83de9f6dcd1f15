// SPDX-License-Identifier: Apache-2.0
// The sender leaves no secret behind: after a send, and already while it
// waits for the gateway's reply, its memory holds neither the password (as
// typed, in the code page, from the settings file) nor its digest (hex in
// either case, or binary).  And the program cannot be dumped.
//
// Strategy: a forked child runs the command (RunSend, as main runs it, with
// standard input on a pipe) against a scripted gateway in a
// second child, and scans its own readable mappings (/proc/self/maps, read
// through /proc/self/mem) for the secrets: once while the gateway holds the
// reply back, once after the send.  The test process itself never holds a
// secret in the clear: the needles are kept XOR-ed, revealed only byte by
// byte into the pipe or file that hands them to the command, and compared
// in their disguised form, so that no copy of the test's own can match.
// Both children are forked from the test process while it runs no thread of
// its own, and the gateway, which sees the digest, is never in the
// scanned process.  A reply text that only the gateway makes is looked for
// too, and must be found: it shows that the scan sees the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/send_command.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/fixtures/sanitizer.h"


namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TChildProcess;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;
using tarvik::fixture::TTlsGateway;

using TBytes = std::vector<unsigned char>;

// Every byte XOR-ed with kKey.  The key is read through a volatile, so that
// the compiler cannot fold a revealed secret into a constant of the binary.
constexpr unsigned char kKey = 0x5C;
volatile unsigned char gKey = kKey;

// "口令Tq7#vX9!pL2@" in UTF-8 and in GBK; a second password for the
// settings file; the digests (MD5, as the gateway gets it: upper-case hex)
// of each form that is sent; and the gateway's reply text.
const TBytes kPasswordUtf8 = {0xb9, 0xd3, 0xff, 0xb8, 0xe7, 0xf8, 0x08, 0x2d, 0x6b, 0x7f, 0x2a, 0x04,
                              0x65, 0x7d, 0x2c, 0x10, 0x6e, 0x1c};
const TBytes kPasswordGbk = {0xe3, 0x86, 0x9d, 0xb2, 0x08, 0x2d, 0x6b, 0x7f,
                             0x2a, 0x04, 0x65, 0x7d, 0x2c, 0x10, 0x6e, 0x1c};
const TBytes kSettingsPassword = {0x2f, 0x39, 0x28, 0x28, 0x35, 0x32, 0x3b, 0x2f, 0x71,
                                  0x0c, 0x2b, 0x71, 0x69, 0x39, 0x64, 0x38, 0x6d, 0x3f};
const TBytes kReplyText = {0x2e, 0x39, 0x2c, 0x30, 0x25, 0x71, 0x6b, 0x3a,
                           0x6f, 0x3f, 0x65, 0x3d, 0x69, 0x6d, 0x39, 0x6e};
const TBytes kUtf8DigestUpper = {0x19, 0x65, 0x6e, 0x65, 0x1d, 0x1e, 0x18, 0x64, 0x6b, 0x6d, 0x69,
                                 0x6e, 0x6e, 0x1e, 0x1f, 0x6f, 0x6a, 0x1e, 0x1a, 0x18, 0x18, 0x6e,
                                 0x65, 0x65, 0x1d, 0x6a, 0x68, 0x19, 0x65, 0x6e, 0x19, 0x68};
const TBytes kUtf8DigestLower = {0x39, 0x65, 0x6e, 0x65, 0x3d, 0x3e, 0x38, 0x64, 0x6b, 0x6d, 0x69,
                                 0x6e, 0x6e, 0x3e, 0x3f, 0x6f, 0x6a, 0x3e, 0x3a, 0x38, 0x38, 0x6e,
                                 0x65, 0x65, 0x3d, 0x6a, 0x68, 0x39, 0x65, 0x6e, 0x39, 0x68};
const TBytes kUtf8DigestBytes = {0xb5, 0x75, 0xf7, 0x84, 0x2d, 0x0e, 0x77, 0x9f,
                                 0x37, 0xa1, 0x8e, 0xc5, 0xfa, 0x12, 0xce, 0xb8};
const TBytes kGbkDigestUpper = {0x1a, 0x65, 0x64, 0x6f, 0x1a, 0x6c, 0x19, 0x6e, 0x6e, 0x1f, 0x68,
                                0x69, 0x1a, 0x6f, 0x69, 0x6d, 0x1d, 0x1f, 0x1d, 0x6b, 0x6c, 0x19,
                                0x6d, 0x6e, 0x6c, 0x6a, 0x6b, 0x64, 0x6f, 0x6a, 0x68, 0x1e};
const TBytes kGbkDigestLower = {0x3a, 0x65, 0x64, 0x6f, 0x3a, 0x6c, 0x39, 0x6e, 0x6e, 0x3f, 0x68,
                                0x69, 0x3a, 0x6f, 0x69, 0x6d, 0x3d, 0x3f, 0x3d, 0x6b, 0x6c, 0x39,
                                0x6d, 0x6e, 0x6c, 0x6a, 0x6b, 0x64, 0x6f, 0x6a, 0x68, 0x3e};
const TBytes kGbkDigestBytes = {0xa5, 0xdf, 0xac, 0xbe, 0x70, 0x19, 0xaf, 0x0d,
                                0xf0, 0xfb, 0x52, 0x4e, 0x5a, 0x24, 0x6a, 0x17};
const TBytes kSettingsDigestUpper = {0x65, 0x6f, 0x1f, 0x68, 0x6a, 0x1d, 0x1a, 0x1e, 0x65, 0x65, 0x69,
                                     0x6a, 0x1f, 0x6a, 0x1e, 0x6c, 0x6f, 0x19, 0x1e, 0x6e, 0x1d, 0x1f,
                                     0x19, 0x6e, 0x1a, 0x1d, 0x6d, 0x6e, 0x64, 0x6b, 0x6a, 0x1a};
const TBytes kSettingsDigestLower = {0x65, 0x6f, 0x3f, 0x68, 0x6a, 0x3d, 0x3a, 0x3e, 0x65, 0x65, 0x69,
                                     0x6a, 0x3f, 0x6a, 0x3e, 0x6c, 0x6f, 0x39, 0x3e, 0x6e, 0x3d, 0x3f,
                                     0x39, 0x6e, 0x3a, 0x3d, 0x6d, 0x6e, 0x64, 0x6b, 0x6a, 0x3a};
const TBytes kSettingsDigestBytes = {0xcf, 0x98, 0x36, 0xa7, 0xc5, 0x0a, 0x9a, 0xec,
                                     0x62, 0xee, 0xf0, 0xbe, 0xa6, 0x4e, 0xdb, 0x33};

struct TNeedle {
  const char* Name;
  const TBytes* Disguised;
};

const std::vector<TNeedle> kUtf8Secrets = {{"password (UTF-8)", &kPasswordUtf8},
                                           {"digest", &kUtf8DigestUpper},
                                           {"digest in lower case", &kUtf8DigestLower},
                                           {"binary digest", &kUtf8DigestBytes}};

// Writes the revealed bytes of `disguised` to `fd`, one at a time, from a
// byte that is wiped afterwards.
bool WriteRevealed(int fd, const TBytes& disguised) {
  for (const unsigned char d : disguised) {
    volatile unsigned char clear = static_cast<unsigned char>(d ^ gKey);
    const unsigned char byte = clear;
    if (write(fd, &byte, 1) != 1) return false;
    clear = 0;
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The needles found in this process's readable memory, one line each with
// the mapping they were found in; empty when none.
std::string FindInOwnMemory(const std::vector<TNeedle>& needles) {
  std::string maps;
  {
    std::ifstream in("/proc/self/maps");
    maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::string("cannot open /proc/self/mem: ") + std::strerror(errno) + "\n";

  std::size_t longest = 1;
  for (const TNeedle& n : needles) longest = std::max(longest, n.Disguised->size());
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk + longest);

  std::string found;
  std::vector<bool> seen(needles.size());
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &nameAt) < 3) continue;
    const std::string name = nameAt > 0 ? line.substr(static_cast<std::size_t>(nameAt)) : "";
    if (perms[0] != 'r' || name == "[vvar]" || name == "[vvar_vclock]" || name == "[vsyscall]") continue;

    // Chunks that overlap by the longest needle, so that none is missed at
    // a chunk's edge.
    for (unsigned long at = start; at < end;) {
      const std::size_t want = std::min<std::size_t>(kChunk + longest, end - at);
      const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t k = 0; k < needles.size(); ++k) {
        const TBytes& d = *needles[k].Disguised;
        if (seen[k] || d.size() > size) continue;
        const unsigned char first = static_cast<unsigned char>(d[0] ^ gKey);
        for (std::size_t i = 0; i + d.size() <= size; ++i) {
          const void* hit = std::memchr(buffer.data() + i, first, size - d.size() + 1 - i);
          if (hit == nullptr) break;
          i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer.data());
          std::size_t j = 1;
          while (j < d.size() && static_cast<unsigned char>(buffer[i + j] ^ gKey) == d[j]) ++j;
          if (j == d.size()) {
            seen[k] = true;
            char where[64];
            std::snprintf(where, sizeof where, "%#lx", at + i);
            found += std::string(needles[k].Name) + " at " + where + " in " + (name.empty() ? "anonymous memory" : name) + "\n";
            break;
          }
        }
      }
      if (size < want || at + size >= end) break;
      at += size - longest;
    }
  }
  close(mem);
  return found;
}

// Waits up to `ms` for `fd` to become readable; false on timeout.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::string ReadToEnd(int fd, int ms) {
  std::string text;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, static_cast<int>(left.count()))) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void ReapOrKill(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct TSecretsCase {
  const char* Name;
  const char* Locale;      // LC_ALL of the command
  const char* CodePage;    // --codepage
  const TBytes* Stdin;     // the password line's bytes, or null: no --password-stdin
  bool SettingsPassword;   // the settings file holds kSettingsPassword
  bool Trace;              // --trace
  std::vector<TNeedle> Secrets;
  bool Https = false;      // the gateway speaks TLS
};

void PrintTo(const TSecretsCase& c, std::ostream* os) { *os << c.Name; }

std::vector<TSecretsCase> SecretsCases() {
  std::vector<TNeedle> gbk = {{"password (UTF-8)", &kPasswordUtf8},
                              {"password (GBK)", &kPasswordGbk},
                              {"digest", &kGbkDigestUpper},
                              {"digest in lower case", &kGbkDigestLower},
                              {"binary digest", &kGbkDigestBytes}};
  std::vector<TNeedle> settings = {{"settings password", &kSettingsPassword},
                                   {"digest", &kSettingsDigestUpper},
                                   {"digest in lower case", &kSettingsDigestLower},
                                   {"binary digest", &kSettingsDigestBytes}};
  std::vector<TNeedle> replaced = kUtf8Secrets;
  replaced.insert(replaced.end(), settings.begin(), settings.end());
  return {
      {"StdinUtf8", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, false, kUtf8Secrets},
      {"StdinGbkTerminalAndCodePage", "zh_CN.GBK", "GBK", &kPasswordGbk, false, false, gbk},
      {"SettingsFile", "C.UTF-8", "UTF-8", nullptr, true, false, settings},
      {"StdinReplacesSettingsFile", "C.UTF-8", "UTF-8", &kPasswordUtf8, true, false, replaced},
      {"Trace", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, true, kUtf8Secrets},
      {"Https", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, false, kUtf8Secrets, true},
  };
}

class SenderSecrets : public testing::TestWithParam<TSecretsCase> {
 protected:
  void SetUp() override {
#ifdef TARVIK_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory is terabytes of mappings";
#endif
    std::string tmpl = (fs::temp_directory_path() / "tarvik-secrets-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// The gateway child: holds the reply back until the command's scan of its
// waiting memory has begun, then answers with kReplyText.  Tells its port
// (and, over TLS, the CA file that the command is to trust) on `portOut`.
[[noreturn]] void RunGateway(int portOut, int arrivedOut, bool https) {
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kReplyText.size()) + "\r\n\r\n";
  for (const unsigned char d : kReplyText) reply += static_cast<char>(d ^ gKey);
  const TScript script = TScript().Sleep(800).Send(reply);
  std::unique_ptr<TFakeGateway> gateway =
      https ? std::make_unique<TTlsGateway>(script) : std::make_unique<TFakeGateway>(script);
  TFakeGateway& gw = *gateway;
  WriteAll(portOut, std::to_string(gw.Port()) + " " + (https ? TTlsGateway::CaFile() : "") + "\n");
  close(portOut);
  // The request is complete once its body's last line has arrived.
  for (int i = 0; i < 2000; ++i) {
    const std::vector<std::string> requests = gw.Requests();
    if (!requests.empty() && requests[0].ends_with("dataTypestring&")) {
      WriteAll(arrivedOut, "R");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(arrivedOut);
  gw.WaitForFinished(1, std::chrono::seconds(10));
  gateway.reset();
  // _exit runs no exit handlers: the test certificates' folder goes here.
  if (https) fs::remove_all(tarvik::fixture::TestPki().Folder());
  _exit(0);
}

// The command's child: runs the send while a second thread scans once the
// request is out; scans again after the send; reports on `reportOut`.
[[noreturn]] void RunSender(const TSecretsCase& c, const fs::path& dir, int port, const std::string& caFile,
                            int arrivedIn, int reportOut) {
  setenv("LC_ALL", c.Locale, 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  std::vector<std::string> args = {"--config", (dir / "tarvik-sms.conf").string(),
                                   "--gateway", (c.Https ? "https://127.0.0.1:" : "127.0.0.1:") + std::to_string(port),
                                   "--user", "demo", "--tel", "13800000000",
                                   "--codepage", c.CodePage, "--message", "hi"};
  {
    const int fd = open((dir / "tarvik-sms.conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && WriteAll(fd, "[start]\n");
    if (c.SettingsPassword) ok = ok && WriteAll(fd, "password = \"") && WriteRevealed(fd, kSettingsPassword) && WriteAll(fd, "\"\n");
    if (fd >= 0) close(fd);
    if (!ok) _exit(10);
  }
  int input[2];
  if (pipe(input) != 0) _exit(11);
  if (c.Stdin) {
    args.push_back("--password-stdin");
    if (!WriteRevealed(input[1], *c.Stdin) || !WriteAll(input[1], "\n")) _exit(12);
  }
  close(input[1]);
  if (c.Trace) args.push_back("--trace");
  if (c.Https) args.insert(args.end(), {"--cacert", caFile});

  std::string waiting = "(no scan: the request never arrived)\n";
  std::thread scanner([&] {
    if (!WaitReadable(arrivedIn, 10000)) return;
    // The body is wiped right after its write returns; give that a moment,
    // and a few more on a busy machine, all well before the reply comes.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      waiting = FindInOwnMemory(c.Secrets);
      if (waiting.empty()) break;
    }
  });

  int status;
  std::ostringstream out, err;
  status = tarvik::cli::RunSend(args, input[0], out, err);
  close(input[0]);
  scanner.join();

  std::vector<TNeedle> after = c.Secrets;
  after.push_back({"reply", &kReplyText});
  const std::string report = "status " + std::to_string(status) + "\n" + err.str() + "--waiting\n" + waiting +
                             "--after\n" + FindInOwnMemory(after);
  WriteAll(reportOut, report);
  close(reportOut);
  _exit(0);
}

TEST_P(SenderSecrets, NeitherPasswordNorDigestInMemoryWhileWaitingNorAfter) {
  const TSecretsCase& c = GetParam();
  int portPipe[2], arrivedPipe[2], reportPipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  ASSERT_EQ(pipe(arrivedPipe), 0);
  ASSERT_EQ(pipe(reportPipe), 0);

  const pid_t gateway = fork();
  ASSERT_GE(gateway, 0);
  if (gateway == 0) {
    close(portPipe[0]);
    close(arrivedPipe[0]);
    close(reportPipe[0]);
    close(reportPipe[1]);
    RunGateway(portPipe[1], arrivedPipe[1], c.Https);
  }
  close(portPipe[1]);
  const std::string portText = ReadToEnd(portPipe[0], 10000);
  close(portPipe[0]);
  const int port = std::atoi(portText.c_str());
  const std::size_t space = portText.find(' ');
  const std::string caFile =
      space == std::string::npos ? "" : portText.substr(space + 1, portText.find('\n') - space - 1);
  if (port <= 0) {
    ReapOrKill(gateway);
    FAIL() << "the gateway did not start";
  }

  const pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    close(arrivedPipe[1]);
    close(reportPipe[0]);
    RunSender(c, dir_, port, caFile, arrivedPipe[0], reportPipe[1]);
  }
  close(arrivedPipe[0]);
  close(arrivedPipe[1]);
  close(reportPipe[1]);
  const std::string report = ReadToEnd(reportPipe[0], 30000);
  close(reportPipe[0]);
  ReapOrKill(sender);
  ReapOrKill(gateway);

  // "status 0", the command's standard error, then the two scans; only the
  // reply is to be found, after the send.
  const std::size_t waiting = report.find("--waiting\n");
  const std::size_t after = report.find("--after\n");
  ASSERT_TRUE(waiting != std::string::npos && after != std::string::npos) << report;
  EXPECT_TRUE(report.starts_with("status 0\n")) << report;
  EXPECT_EQ(report.substr(waiting + 10, after - waiting - 10), "") << "while the reply was awaited";
  std::string afterFound = report.substr(after + 8);
  const std::size_t reply = afterFound.find("reply at ");
  EXPECT_NE(reply, std::string::npos) << "the scan did not see the reply in the heap: it proves nothing";
  if (reply != std::string::npos) afterFound.erase(reply, afterFound.find('\n', reply) + 1 - reply);
  EXPECT_EQ(afterFound, "") << "after the send";
}

INSTANTIATE_TEST_SUITE_P(Cli, SenderSecrets, testing::ValuesIn(SecretsCases()),
                         [](const testing::TestParamInfo<TSecretsCase>& info) { return std::string(info.param.Name); });

// The program makes itself non-dumpable first thing: no core file (its core
// size limit is 0) and, for a user other than root, a /proc entry that
// other processes of the same user cannot read (it belongs to root).
TEST(SenderProcess, CannotBeDumped) {
  TFakeGateway gw(TScript().Sleep(1500).Send(TFakeGateway::kDefaultReply));
  const fs::path home = fs::temp_directory_path();
  const std::vector<std::string> env =
      tarvik::fixture::SenderEnvironment(home.string(), (home / "tarvik-none").string());
  TChildProcess child({TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--tel", "1", "--message", "hi"}, &env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(gw.WaitForConnections(1, std::chrono::seconds(10)));

  const std::string proc = "/proc/" + std::to_string(child.Pid());
  std::ifstream limitsFile(proc + "/limits");
  std::string coreLine;
  for (std::string line; std::getline(limitsFile, line);)
    if (line.starts_with("Max core file size")) coreLine = line;
  std::istringstream fields(coreLine.substr(std::string_view("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << coreLine;
  EXPECT_EQ(hard, "0") << coreLine;
  if (getuid() != 0) {
    struct stat st {};
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc entry belongs to its user";
  }
  child.Write("");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
