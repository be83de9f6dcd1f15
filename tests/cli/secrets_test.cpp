// SPDX-License-Identifier: Apache-2.0
// The sender leaves no secret behind: after a send, and already while it
// waits for the gateway's reply, its memory holds neither the password (as
// typed, in the code page, from the settings file) nor its digest (hex in
// either case, whole or any 12 digits of it, or binary).  A batch keeps
// one copy of its digest line for the bodies still to come, locked in
// memory and left out of dumps, and nothing else; after the run, nothing.
// And the program cannot be dumped.
//
// Strategy: the test binary runs itself again as the sender ("--sender",
// see main), a fresh process that runs the command (RunSend, as main runs
// it, with standard input on a pipe) against a scripted gateway in a
// forked child, and scans its own readable mappings (/proc/self/smaps, read
// through /proc/self/mem) for the secrets: once while the gateway holds
// the reply back, once after the send.  Every case runs twice, once with
// the C library's AVX-512 routines turned off in the sender's environment
// (GLIBC_TUNABLES), so that both sets of copy routines are checked on one
// machine.  The test process itself never holds a secret in the clear: the
// needles are kept XOR-ed, revealed only byte by byte into the pipe or file
// that hands them to the command, and compared in their disguised form, so
// that no copy of the test's own can match.  The gateway, which sees the
// digest, is never in the scanned process.  A reply text that only the
// gateway makes is looked for too, and must be found: it shows that the
// scan sees the heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/platform/x86.h>
#include <sys/resource.h>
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

// What is looked for: a name and the disguised bytes.  InDigestLine: a
// piece of the digest line as the gateway gets it (upper-case hex), which a
// batch may hold in its one locked copy.
struct TNeedle {
  std::string Name;
  TBytes Disguised;
  bool InDigestLine = false;
  int RunAt = -1;  // a run of digits: where in the digest it starts
};

// Digest needles: the upper-case hex whole and every run of 12 digits of
// it, the same in lower case, and the binary digest.
void AddDigest(std::vector<TNeedle>& needles, const TBytes& upper, const TBytes& lower, const TBytes& bytes) {
  constexpr std::size_t kRun = 12;
  needles.push_back({"digest", upper, true});
  needles.push_back({"digest in lower case", lower, false});
  needles.push_back({"binary digest", bytes, false});
  for (std::size_t at = 0; at + kRun <= upper.size(); ++at) {
    const int run = static_cast<int>(at);
    needles.push_back({"digits of the digest", TBytes(upper.begin() + run, upper.begin() + run + kRun), true, run});
    needles.push_back({"digits of the digest in lower case", TBytes(lower.begin() + run, lower.begin() + run + kRun),
                       false, run});
  }
}

std::vector<TNeedle> Utf8Secrets() {
  std::vector<TNeedle> needles = {{"password (UTF-8)", kPasswordUtf8}};
  AddDigest(needles, kUtf8DigestUpper, kUtf8DigestLower, kUtf8DigestBytes);
  return needles;
}

std::vector<TNeedle> GbkSecrets() {
  std::vector<TNeedle> needles = {{"password (UTF-8)", kPasswordUtf8}, {"password (GBK)", kPasswordGbk}};
  AddDigest(needles, kGbkDigestUpper, kGbkDigestLower, kGbkDigestBytes);
  return needles;
}

std::vector<TNeedle> SettingsSecrets() {
  std::vector<TNeedle> needles = {{"settings password", kSettingsPassword}};
  AddDigest(needles, kSettingsDigestUpper, kSettingsDigestLower, kSettingsDigestBytes);
  return needles;
}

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

// One place a needle was found.
struct THit {
  std::size_t Needle;
  unsigned long Address;
  std::string Mapping;  // its name, or "anonymous memory"
  bool Locked = false;  // the mapping is locked in memory (VmFlags lo)
  bool NoDump = false;  // and left out of core dumps (dd)
};

struct TMapping {
  unsigned long Start = 0, End = 0;
  std::string Name;
  bool Readable = false, Locked = false, NoDump = false;
};

std::vector<TMapping> OwnMappings() {
  std::vector<TMapping> mappings;
  std::ifstream in("/proc/self/smaps");
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int nameAt = 0;
    const std::size_t space = line.find(' ');
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash < space && line.find(':') > dash &&
        std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &nameAt) >= 3) {
      TMapping m;
      m.Start = start;
      m.End = end;
      m.Name = nameAt > 0 ? line.substr(static_cast<std::size_t>(nameAt)) : "";
      m.Readable = perms[0] == 'r' && m.Name != "[vvar]" && m.Name != "[vvar_vclock]" && m.Name != "[vsyscall]";
      mappings.push_back(m);
    } else if (line.starts_with("VmFlags:") && !mappings.empty()) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;) {
        if (flag == "lo") mappings.back().Locked = true;
        if (flag == "dd") mappings.back().NoDump = true;
      }
    }
  }
  return mappings;
}

// Every place in this process's readable memory where a needle is, up to
// a few per needle.
std::vector<THit> FindInOwnMemory(const std::vector<TNeedle>& needles, std::string* problem) {
  constexpr std::size_t kMaxHitsPerNeedle = 8;
  std::vector<THit> hits;
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    *problem = std::string("cannot open /proc/self/mem: ") + std::strerror(errno);
    return hits;
  }
  std::size_t longest = 1;
  for (const TNeedle& n : needles) longest = std::max(longest, n.Disguised.size());
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk + longest);
  std::vector<std::size_t> counts(needles.size());

  for (const TMapping& m : OwnMappings()) {
    if (!m.Readable) continue;
    // Chunks that overlap by the longest needle less one byte, so that none
    // is missed at a chunk's edge and none is found twice.
    for (unsigned long at = m.Start; at < m.End;) {
      const std::size_t want = std::min<std::size_t>(kChunk + longest, m.End - at);
      const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto size = static_cast<std::size_t>(got);
      const bool last = size < want || at + size >= m.End;
      // Hits that start in the overlap are left to the next chunk.
      const std::size_t limit = last ? size : size - (longest - 1);
      for (std::size_t k = 0; k < needles.size(); ++k) {
        const TBytes& d = needles[k].Disguised;
        if (counts[k] >= kMaxHitsPerNeedle || d.size() > size) continue;
        const unsigned char first = static_cast<unsigned char>(d[0] ^ gKey);
        for (std::size_t i = 0; i + d.size() <= size && i < limit;) {
          const void* found = std::memchr(buffer.data() + i, first, std::min(size - d.size() + 1, limit) - i);
          if (found == nullptr) break;
          i = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - buffer.data());
          std::size_t j = 1;
          while (j < d.size() && static_cast<unsigned char>(buffer[i + j] ^ gKey) == d[j]) ++j;
          if (j == d.size()) {
            hits.push_back({k, at + i, m.Name.empty() ? "anonymous memory" : m.Name, m.Locked, m.NoDump});
            if (++counts[k] >= kMaxHitsPerNeedle) break;
          }
          ++i;
        }
      }
      if (last) break;
      at += limit;
    }
  }
  close(mem);
  return hits;
}

std::string Describe(const std::vector<TNeedle>& needles, const THit& hit, int lastDigit = -1) {
  const TNeedle& n = needles[hit.Needle];
  char where[32];
  std::snprintf(where, sizeof where, "%#lx", hit.Address);
  std::string line = n.Name;
  if (n.RunAt >= 0) {
    line = n.Name.substr(0, 7) + std::to_string(n.RunAt + 1) + " to " +
           std::to_string((lastDigit >= 0 ? lastDigit : n.RunAt + static_cast<int>(n.Disguised.size()) - 1) + 1) +
           n.Name.substr(6);
  }
  line += std::string(" at ") + where + " in " + hit.Mapping;
  if (hit.Locked || hit.NoDump)
    line += std::string(" (") + (hit.Locked ? "locked" : "") + (hit.Locked && hit.NoDump ? ", " : "") +
            (hit.NoDump ? "not dumped" : "") + ")";
  return line + "\n";
}

// The finds that break the promise, one line each (runs of digits found
// one after another as one stretch); empty when none.  With `lockedCopy`,
// one copy of the digest line (the upper-case digest and the runs of it
// inside it) may be there, in memory that is left out of dumps and locked
// (when this process may lock memory at all).
std::string Offending(const std::vector<TNeedle>& needles, std::vector<THit> hits, bool lockedCopy,
                      const std::string& ignore = "") {
  rlimit memlock{};
  const bool mayLock = getrlimit(RLIMIT_MEMLOCK, &memlock) == 0 && memlock.rlim_cur >= 4096;
  std::optional<unsigned long> copy;  // where the allowed copy lies
  if (lockedCopy) {
    for (const THit& hit : hits)
      if (needles[hit.Needle].Name == "digest" && hit.NoDump && (hit.Locked || !mayLock)) {
        copy = hit.Address;
        break;
      }
  }
  const auto allowed = [&](const THit& hit) {
    const TNeedle& n = needles[hit.Needle];
    if (n.Name == ignore) return true;
    return copy && n.InDigestLine && hit.Address >= *copy &&
           hit.Address + n.Disguised.size() <= *copy + kUtf8DigestUpper.size();
  };
  std::erase_if(hits, allowed);
  std::sort(hits.begin(), hits.end(), [](const THit& a, const THit& b) { return a.Address < b.Address; });

  // Whole needles one line each; runs of digits found one after another
  // (a partial copy) as one stretch, left out where a whole digest of the
  // same case is reported.
  std::vector<std::pair<unsigned long, unsigned long>> wholeDigests[2];  // [InDigestLine]: from, to
  std::string out;
  for (const THit& hit : hits) {
    const TNeedle& n = needles[hit.Needle];
    if (n.RunAt >= 0) continue;
    out += Describe(needles, hit);
    if (n.Name.starts_with("digest")) wholeDigests[n.InDigestLine].push_back({hit.Address, hit.Address + n.Disguised.size()});
  }
  std::vector<bool> told(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const TNeedle& n = needles[hits[i].Needle];
    if (n.RunAt < 0 || told[i]) continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < hits.size(); ++j) {
      const TNeedle& m = needles[hits[j].Needle];
      if (told[j] || m.RunAt < 0 || m.InDigestLine != n.InDigestLine) continue;
      if (hits[j].Address == hits[last].Address + 1 && m.RunAt == needles[hits[last].Needle].RunAt + 1) {
        told[j] = true;
        last = j;
      }
    }
    const TNeedle& end = needles[hits[last].Needle];
    const unsigned long to = hits[last].Address + end.Disguised.size();
    const bool inWhole = std::any_of(wholeDigests[n.InDigestLine].begin(), wholeDigests[n.InDigestLine].end(),
                                     [&](const auto& w) { return hits[i].Address >= w.first && to <= w.second; });
    if (!inWhole) out += Describe(needles, hits[i], end.RunAt + static_cast<int>(end.Disguised.size()) - 1);
  }
  return out;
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

constexpr const char* kNoAvx512 = "glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ,-AVX512CD";
constexpr int kBatchRecords = 6;

struct TSecretsCase {
  std::string Name;
  const char* Locale;      // LC_ALL of the command
  const char* CodePage;    // --codepage
  const TBytes* Stdin;     // the password line's bytes, or null: no --password-stdin
  bool SettingsPassword;   // the settings file holds kSettingsPassword
  bool Trace;              // --trace
  std::vector<TNeedle> Secrets;
  bool Https = false;      // the gateway speaks TLS
  bool Batch = false;      // kBatchRecords records at --parallel 4
  bool NoAvx512 = false;   // the C library's AVX-512 routines turned off
};

void PrintTo(const TSecretsCase& c, std::ostream* os) { *os << c.Name; }

std::vector<TSecretsCase> SecretsCases() {
  std::vector<TNeedle> replaced = Utf8Secrets();
  for (TNeedle& n : SettingsSecrets()) {
    n.Name = "settings " + n.Name;
    replaced.push_back(n);
  }
  std::vector<TSecretsCase> cases = {
      {"StdinUtf8", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, false, Utf8Secrets()},
      {"StdinGbkTerminalAndCodePage", "zh_CN.GBK", "GBK", &kPasswordGbk, false, false, GbkSecrets()},
      {"SettingsFile", "C.UTF-8", "UTF-8", nullptr, true, false, SettingsSecrets()},
      {"StdinReplacesSettingsFile", "C.UTF-8", "UTF-8", &kPasswordUtf8, true, false, replaced},
      {"Trace", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, true, Utf8Secrets()},
      {"Https", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, false, Utf8Secrets(), true},
      {"BatchParallel4", "C.UTF-8", "UTF-8", &kPasswordUtf8, false, false, Utf8Secrets(), false, true},
  };
  const std::size_t n = cases.size();
  for (std::size_t i = 0; i < n; ++i) {
    TSecretsCase off = cases[i];
    off.Name += "WithoutAvx512";
    off.NoAvx512 = true;
    cases.push_back(off);
  }
  return cases;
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

std::string ReplyBytes() {
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kReplyText.size()) + "\r\n\r\n";
  for (const unsigned char d : kReplyText) reply += static_cast<char>(d ^ gKey);
  return reply;
}

// The gateway child: holds the (first) reply back until the command's scan
// of its waiting memory has begun, then answers with kReplyText.  Tells its
// port (and, over TLS, the CA file that the command is to trust) on
// `portOut`.  A batch's further records are answered at once (each after
// the one before: the gateway serves one connection at a time, so that
// the batch's other requests wait in the kernel, written).
[[noreturn]] void RunGateway(int portOut, int arrivedOut, bool https, std::size_t connections) {
  const std::string reply = ReplyBytes();
  std::unique_ptr<TFakeGateway> gateway = https ? std::make_unique<TTlsGateway>(TScript::Reply(reply))
                                                : std::make_unique<TFakeGateway>(TScript::Reply(reply));
  TFakeGateway& gw = *gateway;
  gw.Enqueue(TScript().Sleep(800).Send(reply));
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
  gw.WaitForFinished(connections, std::chrono::seconds(10));
  gateway.reset();
  // _exit runs no exit handlers: the test certificates' folder goes here.
  if (https) fs::remove_all(tarvik::fixture::TestPki().Folder());
  _exit(0);
}

// The sender process (run as "--sender NAME DIR PORT CAFILE ARRIVED REPORT"):
// runs the command while a second thread scans once the request is out;
// scans again after the run; reports on REPORT.
[[noreturn]] void RunSender(const TSecretsCase& c, const fs::path& dir, int port, const std::string& caFile,
                            int arrivedIn, int reportOut) {
  std::vector<std::string> args = {"--config", (dir / "tarvik-sms.conf").string(),
                                   "--gateway", (c.Https ? "https://127.0.0.1:" : "127.0.0.1:") + std::to_string(port),
                                   "--user", "demo", "--codepage", c.CodePage};
  {
    const int fd = open((dir / "tarvik-sms.conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && WriteAll(fd, "[start]\n");
    if (c.SettingsPassword) ok = ok && WriteAll(fd, "password = \"") && WriteRevealed(fd, kSettingsPassword) && WriteAll(fd, "\"\n");
    if (fd >= 0) close(fd);
    if (!ok) _exit(10);
  }
  if (c.Batch) {
    std::string csv = "tel,message\n";
    for (int i = 0; i < kBatchRecords; ++i) csv += "1380000000" + std::to_string(i) + ",hi " + std::to_string(i) + "\n";
    std::ofstream(dir / "batch.csv", std::ios::binary) << csv;
    args.insert(args.end(), {"--batch", (dir / "batch.csv").string(), "--journal", (dir / "batch.journal").string(),
                             "--parallel", "4", "--quiet"});
  } else {
    args.insert(args.end(), {"--tel", "13800000000", "--message", "hi"});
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
      std::string problem;
      const std::vector<THit> hits = FindInOwnMemory(c.Secrets, &problem);
      waiting = problem + Offending(c.Secrets, hits, c.Batch);
      if (waiting.empty()) break;
    }
  });

  std::ostringstream out, err;
  const int status = tarvik::cli::RunSend(args, input[0], out, err);
  close(input[0]);
  scanner.join();

  std::vector<TNeedle> after = c.Secrets;
  after.push_back({"reply", kReplyText});
  std::string problem;
  const std::vector<THit> hits = FindInOwnMemory(after, &problem);
  const bool replySeen = std::any_of(hits.begin(), hits.end(), [&](const THit& h) { return h.Needle + 1 == after.size(); });
  const std::string report = "status " + std::to_string(status) + "\n" + err.str() +
                             "avx512 " + (CPU_FEATURE_ACTIVE(AVX512F) ? "on" : "off") + "\n" +
                             (replySeen ? "" : "the scan did not see the reply in the heap: it proves nothing\n") +
                             "--waiting\n" + waiting + "--after\n" + problem + Offending(after, hits, false, "reply");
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
    RunGateway(portPipe[1], arrivedPipe[1], c.Https, c.Batch ? kBatchRecords : 1);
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

  // The sender is this program run again, in an environment of its own.
  const std::vector<std::string> argv = {"cli_secrets_tests", "--sender", c.Name, dir_.string(),
                                         std::to_string(port), caFile.empty() ? "-" : caFile,
                                         std::to_string(arrivedPipe[0]), std::to_string(reportPipe[1])};
  std::vector<std::string> env = {"LC_ALL=" + std::string(c.Locale), "HOME=" + dir_.string(),
                                  "XDG_CONFIG_HOME=" + dir_.string()};
  if (c.NoAvx512) env.push_back(std::string("GLIBC_TUNABLES=") + kNoAvx512);
  std::vector<char*> argvPointers, envPointers;
  for (const std::string& a : argv) argvPointers.push_back(const_cast<char*>(a.c_str()));
  argvPointers.push_back(nullptr);
  for (const std::string& e : env) envPointers.push_back(const_cast<char*>(e.c_str()));
  envPointers.push_back(nullptr);
  const pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    close(arrivedPipe[1]);
    close(reportPipe[0]);
    execve("/proc/self/exe", argvPointers.data(), envPointers.data());
    _exit(127);
  }
  close(arrivedPipe[0]);
  close(arrivedPipe[1]);
  close(reportPipe[1]);
  const std::string report = ReadToEnd(reportPipe[0], 30000);
  close(reportPipe[0]);
  ReapOrKill(sender);
  ReapOrKill(gateway);

  // "status 0", the command's standard error, whether AVX-512 was in use,
  // then the two scans: only the allowed finds are left out.
  const std::size_t waiting = report.find("--waiting\n");
  const std::size_t after = report.find("--after\n");
  ASSERT_TRUE(waiting != std::string::npos && after != std::string::npos) << report;
  EXPECT_TRUE(report.starts_with("status 0\n")) << report;
  if (c.NoAvx512) {
    EXPECT_NE(report.find("\navx512 off\n"), std::string::npos) << report;
  }
  EXPECT_EQ(report.find("the scan did not see the reply"), std::string::npos) << report;
  EXPECT_EQ(report.substr(waiting + 10, after - waiting - 10), "") << "while the reply was awaited";
  EXPECT_EQ(report.substr(after + 8), "") << "after the send";
}

INSTANTIATE_TEST_SUITE_P(Cli, SenderSecrets, testing::ValuesIn(SecretsCases()),
                         [](const testing::TestParamInfo<TSecretsCase>& info) { return info.param.Name; });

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

// "--sender NAME DIR PORT CAFILE ARRIVED REPORT" runs one case's sender
// (see RunSender); anything else runs the tests.
int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "--sender") {
    for (const TSecretsCase& c : SecretsCases()) {
      if (c.Name != argv[2]) continue;
      const std::string caFile = std::string_view(argv[5]) == "-" ? "" : argv[5];
      RunSender(c, argv[3], std::atoi(argv[4]), caFile, std::atoi(argv[6]), std::atoi(argv[7]));
    }
    return 127;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
