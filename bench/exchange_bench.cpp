// SPDX-License-Identifier: Apache-2.0
// exchange_bench: one PostForm exchange against libcurl's, and the
// socket-option choices behind ours.
//
// Both clients post the same five-line form over HTTP/1.0 to the same
// loopback server thread, a fresh connection per exchange on both sides:
// the server reads the request up to its Content-Length, answers
// "HTTP/1.0 200 OK" with a one-byte body and closes.  Exchanges are timed
// one by one and run in alternating blocks (ours, curl, curl, ours, ...)
// so that frequency and cache drift hit both alike; the median counts.
//
//   exchange_bench [--exchanges N]   the comparison; the ratio line last
//   exchange_bench --nagle [--exchanges N]
//                                    raw-socket clients writing the request
//                                    in two pieces under different options
//   exchange_bench --serve           the server alone, in the foreground:
//                                    prints its port, stops at end of stdin
//   exchange_bench --one ours|curl|none --port P
//                                    set-up, one warm-up exchange of each
//                                    client, then exactly one exchange (none:
//                                    no exchange), against a server at P: for
//                                    counting one exchange's system calls
//                                    with strace without the server's.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/exchange_clients.h"
#include "gateway/form.h"
#include "gateway/idhttp.h"

namespace {

using Clock = tarvik::bench::TClock;
using tarvik::bench::SendFields;
using tarvik::bench::SendUrl;
using tarvik::bench::TCurlClient;
using tarvik::bench::TimeBlock;
using tarvik::bench::TOurClient;

constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "exchange_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// ---------------------------------------------------------------------------
// The loopback server.

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request whole and answers it.  A request cut short gets no
// answer.
void ServeConnection(int fd) {
  const bool complete = tarvik::bench::ReadRequest([fd](char* buffer, std::size_t size) -> long {
    for (;;) {
      const ssize_t n = recv(fd, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  });
  if (complete) SendAll(fd, kReply);
}

// peerDelaysAck: every accepted connection is put into delayed-ACK mode
// (TCP_QUICKACK off), as a peer that holds back its ACKs for up to 40 ms
// (200 ms on some systems) would be; Linux acknowledges the first segments
// of a fresh connection at once otherwise.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(bool peerDelaysAck = false) {
    const bool listening = acceptor_.Start([peerDelaysAck](int c) {
      if (peerDelaysAck) {
        const int zero = 0;
        setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
      }
      ServeConnection(c);
    });
    if (!listening) Die("listen");
  }
  int Port() const { return acceptor_.Port(); }

 private:
  tarvik::bench::TLoopbackAcceptor acceptor_;
};

// ---------------------------------------------------------------------------
// Raw clients for the socket-option comparison: the same request bytes as
// ours, head and body written as two pieces (or one) under each option.

enum class TWriteVariant { TwoWritesNagle, TwoWritesNoDelay, MsgMore, MsgMoreNoDelay, Cork, OneWritev };

const char* VariantName(TWriteVariant v) {
  switch (v) {
    case TWriteVariant::TwoWritesNagle: return "two writes, Nagle on";
    case TWriteVariant::TwoWritesNoDelay: return "two writes, TCP_NODELAY";
    case TWriteVariant::MsgMore: return "head MSG_MORE, body, Nagle on";
    case TWriteVariant::MsgMoreNoDelay: return "head MSG_MORE, body, TCP_NODELAY";
    case TWriteVariant::Cork: return "TCP_CORK around two writes";
    case TWriteVariant::OneWritev: return "one writev, TCP_NODELAY";
  }
  return "?";
}

struct TPath {
  int Mss = 0;             // TCP_MAXSEG before connecting; 0: loopback's own
  bool SettleAfterConnect = false;  // give the server time to set its ACK mode
};

// Returns the microseconds from socket() to close(), as ours is timed; when
// the path settles, from the first write on.
double RawExchange(int port, std::string_view head, std::string_view body, TWriteVariant v, const TPath& path) {
  auto t0 = Clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) Die("socket");
  const int one = 1, zero = 0;
  if (path.Mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &path.Mss, sizeof path.Mss);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  if (path.SettleAfterConnect) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t0 = Clock::now();
  }
  if (v == TWriteVariant::TwoWritesNoDelay || v == TWriteVariant::MsgMoreNoDelay || v == TWriteVariant::OneWritev) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  switch (v) {
    case TWriteVariant::TwoWritesNagle:
    case TWriteVariant::TwoWritesNoDelay:
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      break;
    case TWriteVariant::MsgMore:
    case TWriteVariant::MsgMoreNoDelay:
      send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
      send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      break;
    case TWriteVariant::Cork:
      setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      send(fd, body.data(), body.size(), MSG_NOSIGNAL);
      setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
      break;
    case TWriteVariant::OneWritev: {
      iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      sendmsg(fd, &m, MSG_NOSIGNAL);
      break;
    }
  }
  // The reply is complete with its one body byte after the head.
  std::string reply;
  char buffer[1024];
  while (reply.size() < kReply.size()) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto t1 = Clock::now();
  if (reply != kReply) throw std::runtime_error("raw client: unexpected reply");
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// The request head and body that ours writes for `fields`, captured once.
std::string CapturedHead(int port, const tarvik::TFieldList& fields, std::string* body) {
  tarvik::TIdHTTP http;
  std::string head;
  bool first = true;
  http.OnTrace = [&](tarvik::TTraceDirection d, std::string_view bytes) {
    if (d != tarvik::TTraceDirection::Sent) return;
    if (first) head.assign(bytes);
    else body->assign(bytes);
    first = false;
  };
  http.PostForm(SendUrl("http", port), fields);
  return head;
}

// ---------------------------------------------------------------------------
// Timing.

struct TStats {
  double Median, P90, P99, Max;
};

TStats Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.5), at(0.9), at(0.99), us.back()};
}

void Check(const std::string& body, const char* who) { tarvik::bench::CheckReplyBody("exchange_bench", body, who); }

int RunComparison(int exchanges) {
  TLoopbackServer server;
  TOurClient ours(SendUrl("http", server.Port()));
  TCurlClient curl(SendUrl("http", server.Port()));
  auto runOurs = [&] { Check(ours.Exchange(), "ours"); };
  auto runCurl = [&] { Check(curl.Exchange(), "libcurl"); };

  std::vector<double> warm;
  TimeBlock(runOurs, 200, warm);
  TimeBlock(runCurl, 200, warm);

  constexpr int kBlock = 100;
  std::vector<double> oursUs, curlUs;
  oursUs.reserve(static_cast<std::size_t>(exchanges));
  curlUs.reserve(static_cast<std::size_t>(exchanges));
  for (int done = 0, block = 0; done < exchanges; done += kBlock, ++block) {
    const int n = std::min(kBlock, exchanges - done);
    if (block % 2 == 0) {
      TimeBlock(runOurs, n, oursUs);
      TimeBlock(runCurl, n, curlUs);
    } else {
      TimeBlock(runCurl, n, curlUs);
      TimeBlock(runOurs, n, oursUs);
    }
  }
  const TStats o = Summarise(oursUs), c = Summarise(curlUs);
  std::printf("exchanges: %d each, fresh connection each, loopback, HTTP/1.0 POST of %zu body bytes\n", exchanges,
              tarvik::EncodeFormBody(SendFields()).size());
  std::printf("exchange ours:    median %.1f us  p90 %.1f  p99 %.1f  max %.1f\n", o.Median, o.P90, o.P99, o.Max);
  std::printf("exchange libcurl: median %.1f us  p90 %.1f  p99 %.1f  max %.1f\n", c.Median, c.P90, c.P99, c.Max);
  std::printf("exchange ratio ours/libcurl (median): %.2f\n", o.Median / c.Median);
  return 0;
}

// A longer message of `chars` Chinese characters (9 body bytes each once
// encoded).
tarvik::TFieldList LongFields(int chars) {
  tarvik::TFieldList fields = SendFields();
  std::string content = "content=";
  for (int i = 0; i < chars; ++i) content += "会";
  fields[2] = content;
  return fields;
}

void PrintStats(const char* name, std::vector<double> us) {
  const TStats s = Summarise(std::move(us));
  std::printf("  %-34s median %8.1f us  p90 %8.1f  p99 %8.1f  max %8.1f\n", name, s.Median, s.P90, s.P99, s.Max);
}

// One scenario: every variant (and, where the path is loopback's own,
// TIdHTTP as built) in interleaved blocks.
void NagleScenario(const char* title, bool peerDelaysAck, const TPath& path, const tarvik::TFieldList& fields,
                   int exchanges) {
  TLoopbackServer server(peerDelaysAck);
  std::string body;
  const std::string head = CapturedHead(server.Port(), fields, &body);
  const TWriteVariant variants[] = {TWriteVariant::TwoWritesNagle, TWriteVariant::TwoWritesNoDelay,
                                    TWriteVariant::MsgMore,        TWriteVariant::MsgMoreNoDelay,
                                    TWriteVariant::Cork,           TWriteVariant::OneWritev};
  constexpr int kCount = std::size(variants);
  const bool withOurs = path.Mss == 0 && !path.SettleAfterConnect;
  std::vector<std::vector<double>> us(kCount + 1);
  tarvik::TIdHTTP http;
  const std::string url = SendUrl("http", server.Port());
  auto ours = [&] {
    const auto t0 = Clock::now();
    Check(http.PostForm(url, fields), "ours");
    http.CloseConnection();
    http.ResetRequest();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (int k = 0; k < kCount; ++k) RawExchange(server.Port(), head, body, variants[k], path);
  if (withOurs) ours();

  const int block = std::max(1, std::min(50, exchanges / 4));
  for (int done = 0; done < exchanges; done += block) {
    const int n = std::min(block, exchanges - done);
    for (int k = 0; k < kCount; ++k) {
      for (int i = 0; i < n; ++i) us[k].push_back(RawExchange(server.Port(), head, body, variants[k], path));
    }
    if (withOurs) {
      for (int i = 0; i < n; ++i) us[kCount].push_back(ours());
    }
  }
  std::printf("%s: head %zu + body %zu bytes, %d exchanges per variant\n", title, head.size(), body.size(),
              exchanges);
  for (int k = 0; k < kCount; ++k) PrintStats(VariantName(variants[k]), us[k]);
  if (withOurs) PrintStats("TIdHTTP as built", us[kCount]);
}

int RunNagle(int exchanges) {
  const int slow = std::max(8, exchanges / 20);  // a delayed ACK costs tens of ms
  NagleScenario("peer ACKs at once (Linux default), loopback MSS", false, {}, SendFields(), exchanges);
  NagleScenario("peer delays its ACKs, loopback MSS", true, {0, true}, SendFields(), slow);
  // One full segment and a short tail: Linux's Nagle (Minshall's variant)
  // holds a short segment only while an earlier short one is unacknowledged.
  NagleScenario("peer delays its ACKs, MSS 1448, request a segment and a bit", true, {1448, true}, LongFields(140),
                slow);
  // Three segments: a receiver acknowledges every second full segment at once.
  NagleScenario("peer delays its ACKs, MSS 1448, long message", true, {1448, true}, LongFields(400), slow);
  return 0;
}

int RunServe() {
  TLoopbackServer server;
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  // Serves until stdin ends (the caller closes it or goes away), bounded so
  // that a forgotten server stops by itself.
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  char c;
  while (Clock::now() < deadline) {
    if (poll(&p, 1, 1000) > 0) {
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  return 0;
}

int RunOne(std::string_view which, int port) {
  TOurClient ours(SendUrl("http", port));
  TCurlClient curl(SendUrl("http", port));
  // Warm-up: first-use costs (lazy loading, first allocations) of both.
  Check(ours.Exchange(), "ours");
  Check(curl.Exchange(), "libcurl");
  if (which == "ours") Check(ours.Exchange(), "ours");
  else if (which == "curl") Check(curl.Exchange(), "libcurl");
  else if (which != "none") {
    std::fprintf(stderr, "exchange_bench: --one takes ours, curl or none\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 3000;
  int port = 0;
  std::string mode = "compare", one;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--exchanges" && i + 1 < argc) exchanges = std::max(1, std::atoi(argv[++i]));
    else if (a == "--nagle") mode = "nagle";
    else if (a == "--serve") mode = "serve";
    else if (a == "--one" && i + 1 < argc) mode = "one", one = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: exchange_bench [--exchanges N] | --nagle [--exchanges N] | --serve | "
                   "--one ours|curl|none --port P\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 0;
  try {
    if (mode == "compare") rc = RunComparison(exchanges);
    else if (mode == "nagle") rc = RunNagle(exchanges);
    else if (mode == "serve") rc = RunServe();
    else if (port <= 0) {
      std::fprintf(stderr, "exchange_bench: --one needs --port\n");
      rc = 2;
    } else {
      rc = RunOne(one, port);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exchange_bench: %s\n", e.what());
    rc = 1;
  }
  curl_global_cleanup();
  return rc;
}
