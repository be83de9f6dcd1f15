// SPDX-License-Identifier: Apache-2.0
// tls_bench: one https PostForm exchange against libcurl's, on a fresh
// connection each time, with a full handshake and with a resumed one.
//
// Both clients post the same five-line form over HTTP/1.0 inside TLS to the
// same loopback server thread (OpenSSL's server side, with a P-256
// certificate for 127.0.0.1 made at start-up and trusted by both clients
// through a CA file; verification on).  The server reads the request, answers
// "HTTP/1.0 200 OK" with a one-byte body, sends close_notify and closes.
// Two servers: one that gives out no session tickets (every handshake is a
// full one) and one that does (each client resumes its previous session).
// Exchanges are timed one by one in alternating blocks; the median counts.
//
// With --sender, also one https send as a whole process: tarvik-sms-send
// against the curl command line (--cacert, the same header lines), each
// spawned afresh for one post of the same form to the ticket-giving server,
// in pairs whose order alternates.  Wall time from spawn to exit, and the
// child's CPU time (user + system) from wait4(); medians, with the 10th and
// 90th percentiles of the pairs' ratios as the range.  This is where the
// cost of setting up trust shows: a process verifies one chain and ends.
//
//   tls_bench [--exchanges N] [--sender PATH [--runs N]]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/exchange_clients.h"

extern char** environ;

namespace {

using tarvik::bench::Median;
using tarvik::bench::Quantile;
using tarvik::bench::SendUrl;
using tarvik::bench::TCurlClient;
using tarvik::bench::TimeBlock;
using tarvik::bench::TOurClient;

constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// ---------------------------------------------------------------------------
// A certificate for 127.0.0.1, self-signed, and the PEM file that trusts it.

struct TCertificate {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string CaFile;

  TCertificate() {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    if (Key == nullptr || Cert == nullptr) Die("cannot make a key");
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(Cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, Cert, Cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) Die("cannot make an extension");
      X509_add_ext(Cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(Cert, Key, EVP_sha256()) == 0) Die("cannot sign");

    char path[] = "/tmp/tls_bench_ca.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) Die("mkstemp");
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, Cert);
    std::fclose(f);
    CaFile = path;
  }
  ~TCertificate() {
    unlink(CaFile.c_str());
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

// ---------------------------------------------------------------------------
// The loopback TLS server.

class TTlsServer {
 public:
  TTlsServer(const TCertificate& cert, bool tickets) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert.Cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert.Key) != 1) {
      Die("cannot set up the server");
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!tickets) {
      SSL_CTX_set_num_tickets(ctx_, 0);
      SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    }
    if (!acceptor_.Start([this](int fd) { Serve(fd); })) Die("cannot listen");
  }
  ~TTlsServer() {
    acceptor_.Stop();
    SSL_CTX_free(ctx_);
  }
  int Port() const { return acceptor_.Port(); }
  // Handshakes so far, and how many of them resumed a session.
  long Handshakes() const { return handshakes_; }
  long Resumed() const { return resumed_; }
  // Requests read whole and answered.
  long Served() const { return served_; }
  void ResetCounts() { handshakes_ = resumed_ = 0; }
  // The last request read whole, when the server was asked to keep it.
  void KeepRequests() { keep_ = true; }
  std::string LastRequest() const {
    std::lock_guard lock(lastLock_);
    return last_;
  }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      std::string request;
      const bool complete = tarvik::bench::ReadRequest([this, ssl, &request](char* buffer, std::size_t size) -> long {
        const int n = SSL_read(ssl, buffer, static_cast<int>(size));
        if (keep_ && n > 0) request.append(buffer, static_cast<std::size_t>(n));
        return n;
      });
      if (complete && SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size())) > 0) {
        SSL_shutdown(ssl);
        ++served_;
      }
      if (complete && keep_) {
        std::lock_guard lock(lastLock_);
        last_ = std::move(request);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  std::atomic<long> handshakes_{0}, resumed_{0}, served_{0};
  std::atomic<bool> keep_{false};
  mutable std::mutex lastLock_;
  std::string last_;
  tarvik::bench::TLoopbackAcceptor acceptor_;
};

void Check(const std::string& body, const char* who) { tarvik::bench::CheckReplyBody("tls_bench", body, who); }

// Returns ours/libcurl of the medians.
double Compare(const char* title, const char* key, const TCertificate& cert, bool tickets, int exchanges) {
  TTlsServer server(cert, tickets);
  // Each keeps its handle, and so its sessions, across exchanges.
  TOurClient ours(SendUrl("https", server.Port()), cert.CaFile);
  TCurlClient curl(SendUrl("https", server.Port()), cert.CaFile);
  auto runOurs = [&] { Check(ours.Exchange(), "ours"); };
  auto runCurl = [&] { Check(curl.Exchange(), "libcurl"); };
  std::vector<double> warm;
  TimeBlock(runOurs, 50, warm);
  TimeBlock(runCurl, 50, warm);

  constexpr int kBlock = 50;
  std::vector<double> o, c;
  long oursHandshakes = 0, oursResumed = 0, curlHandshakes = 0, curlResumed = 0;
  for (int done = 0, block = 0; done < exchanges; done += kBlock, ++block) {
    const int n = std::min(kBlock, exchanges - done);
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (block + turn) % 2 == 0;
      server.ResetCounts();
      if (oursNow) TimeBlock(runOurs, n, o);
      else TimeBlock(runCurl, n, c);
      (oursNow ? oursHandshakes : curlHandshakes) += server.Handshakes();
      (oursNow ? oursResumed : curlResumed) += server.Resumed();
    }
  }
  std::printf("%s: %d exchanges each, fresh connection each; resumed: ours %ld/%ld, libcurl %ld/%ld\n", title,
              exchanges, oursResumed, oursHandshakes, curlResumed, curlHandshakes);
  std::printf("https %s ours:    median %.1f us  p90 %.1f\n", key, Median(o), Quantile(o, 0.9));
  std::printf("https %s libcurl: median %.1f us  p90 %.1f\n", key, Median(c), Quantile(c, 0.9));
  return Median(o) / Median(c);
}


// ---------------------------------------------------------------------------
// One send as a whole process.

struct TProcessRun {
  double WallMs = 0;
  double CpuMs = 0;  // user + system
  int Status = -1;
};

double Ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// Spawns argv with standard input and output on /dev/null and waits for it.
TProcessRun RunProcess(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = tarvik::bench::TClock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die(("cannot start " + command[0]).c_str());
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  TProcessRun run;
  run.WallMs = std::chrono::duration<double, std::milli>(tarvik::bench::TClock::now() - start).count();
  run.CpuMs = Ms(usage.ru_utime) + Ms(usage.ru_stime);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The request's body: what follows the head's blank line.
std::string BodyOf(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// Prints the process lines; returns the ratio lines.
std::vector<std::string> CompareProcesses(const TCertificate& cert, const std::string& sender, int runs) {
  TTlsServer server(cert, true);
  server.KeepRequests();
  const std::string url = SendUrl("https", server.Port());
  const std::string gateway = "https://127.0.0.1:" + std::to_string(server.Port());
  const std::vector<std::string> ours = {sender,   "--config", "/dev/null", "--gateway", gateway, "--cacert",
                                         cert.CaFile, "--user",   "demo",      "--tel",     "13800000000",
                                         "--codepage", "UTF-8",   "--message", "您好，明天上午十点开会，请准时参加。"};

  // curl posts the very body ours sent, read back from the server.
  const TProcessRun first = RunProcess(ours);
  if (first.Status != 0) Die("tarvik-sms-send failed");
  const std::string body = BodyOf(server.LastRequest());
  char bodyPath[] = "/tmp/tls_bench_body.XXXXXX";
  const int fd = mkstemp(bodyPath);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) Die("cannot write the body");
  close(fd);
  const std::vector<std::string> curl = {"curl", "-q", "-s", "-o", "/dev/null", "--http1.0", "--tlsv1.2",
                                         "--cacert", cert.CaFile,
                                         "-H", "Connection: keep-alive",
                                         "-H", "Content-Type: application/x-www-form-urlencoded",
                                         "-H", "Accept: text/html, */*",
                                         "-A", tarvik::TIdHTTPRequest::kDefaultUserAgent,
                                         "--data-binary", std::string("@") + bodyPath, url};
  const TProcessRun curlFirst = RunProcess(curl);
  if (curlFirst.Status != 0) Die("curl failed (is the curl command installed?)");
  if (BodyOf(server.LastRequest()) != body) Die("curl posted another body than ours");

  for (int i = 0; i < 10; ++i) {  // warm-up: page cache, the server's thread
    RunProcess(ours);
    RunProcess(curl);
  }
  std::vector<double> oursWall, curlWall, oursCpu, curlCpu, wallRatio, cpuRatio;
  const long servedBefore = server.Served();
  for (int pair = 0; pair < runs; ++pair) {
    TProcessRun o, c;
    if (pair % 2 == 0) {
      o = RunProcess(ours);
      c = RunProcess(curl);
    } else {
      c = RunProcess(curl);
      o = RunProcess(ours);
    }
    if (o.Status != 0 || c.Status != 0) Die("a send failed");
    oursWall.push_back(o.WallMs);
    curlWall.push_back(c.WallMs);
    oursCpu.push_back(o.CpuMs);
    curlCpu.push_back(c.CpuMs);
    wallRatio.push_back(o.WallMs / c.WallMs);
    cpuRatio.push_back(o.CpuMs / c.CpuMs);
  }
  unlink(bodyPath);
  if (server.Served() - servedBefore != 2L * runs) Die("the server did not answer every send");

  std::printf("one https send as a process: %d pairs, tarvik-sms-send against curl --cacert (full handshake)\n",
              runs);
  std::printf("https process ours: wall median %.2f ms  p90 %.2f; CPU median %.2f ms\n", Median(oursWall),
              Quantile(oursWall, 0.9), Median(oursCpu));
  std::printf("https process curl: wall median %.2f ms  p90 %.2f; CPU median %.2f ms\n", Median(curlWall),
              Quantile(curlWall, 0.9), Median(curlCpu));
  char line[200];
  std::vector<std::string> ratios;
  std::snprintf(line, sizeof line,
                "https ratio ours/curl one send as a process, wall (median): %.2f (pairs p10 %.2f, p90 %.2f)",
                Median(oursWall) / Median(curlWall), Quantile(wallRatio, 0.1), Quantile(wallRatio, 0.9));
  ratios.emplace_back(line);
  std::snprintf(line, sizeof line,
                "https ratio ours/curl one send as a process, CPU (median): %.2f (pairs p10 %.2f, p90 %.2f)",
                Median(oursCpu) / Median(curlCpu), Quantile(cpuRatio, 0.1), Quantile(cpuRatio, 0.9));
  ratios.emplace_back(line);
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 1000;
  int runs = 200;
  std::string sender;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exchanges") == 0 && i + 1 < argc) {
      exchanges = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sender") == 0 && i + 1 < argc) {
      sender = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tls_bench [--exchanges N] [--sender PATH [--runs N]]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // the server's close_notify may meet a closed socket
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    const TCertificate cert;
    const double full = Compare("full handshake (server gives no tickets)", "full", cert, false, exchanges);
    const double resumed = Compare("resumed handshake (session tickets)", "resumed", cert, true, exchanges);
    const std::vector<std::string> process =
        sender.empty() ? std::vector<std::string>() : CompareProcesses(cert, sender, runs);
    std::printf("https ratio ours/libcurl full handshake (median): %.2f\n", full);
    std::printf("https ratio ours/libcurl resumed (median): %.2f\n", resumed);
    for (const std::string& line : process) std::printf("%s\n", line.c_str());
  }
  curl_global_cleanup();
  return 0;
}
