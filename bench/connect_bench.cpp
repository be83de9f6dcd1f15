// SPDX-License-Identifier: Apache-2.0
// The time to an answer when a gateway's name has two addresses and the
// first one is black-holed (an IPv6 listener whose accept queue is full, so
// that its SYN goes unanswered), the second (IPv4) listening: ours falls
// back after the connection attempt delay (250 ms), libcurl after its
// happy-eyeballs timeout (200 ms by default).  The name is resolved by a
// stand-in resolver for ours and by CURLOPT_RESOLVE for libcurl, to
// "[::1], 127.0.0.1" both.  The same exchange to 127.0.0.1 directly is the
// baseline.  Pairs interleaved; medians of each.
//
//   connect_bench [--rounds N]
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/exchange_clients.h"
#include "gateway/idhttp.h"
#include "gateway/tcp_connection.h"

namespace {

using tarvik::bench::TClock;

constexpr const char* kName = "dual.test";
constexpr const char* kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

// "dual.test" is [::1] then 127.0.0.1, as a resolver that sorts IPv6 first
// answers; the lists are the system resolver's own for each address,
// chained.
int DualResolver(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (std::strcmp(node, kName) != 0) return EAI_NONAME;
  addrinfo numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* v6 = nullptr;
  addrinfo* v4 = nullptr;
  if (getaddrinfo("::1", service, &numeric, &v6) != 0) v6 = nullptr;
  if (getaddrinfo("127.0.0.1", service, &numeric, &v4) != 0) v4 = nullptr;
  if (v6 == nullptr) {
    *result = v4;
  } else {
    addrinfo* last = v6;
    while (last->ai_next != nullptr) last = last->ai_next;
    last->ai_next = v4;
    *result = v6;
  }
  return *result ? 0 : EAI_NONAME;
}

// A listener on [::1]:port that never accepts, its queue filled so that
// the next SYN goes unanswered.  False when the port is taken on ::1 or the
// queue does not fill.
class TBlackHole {
 public:
  ~TBlackHole() {
    for (const int f : fds_) close(f);
  }
  bool Start(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    fds_.push_back(listener);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0) return false;
    for (int i = 0; i < 16; ++i) {
      const int filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (filler < 0) return false;
      fds_.push_back(filler);
      if (connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{filler, POLLOUT, 0};
      if (poll(&p, 1, 100) != 1) return true;  // unanswered: the queue is full
    }
    return false;
  }

 private:
  std::vector<int> fds_;
};

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::unique_ptr<tarvik::bench::TLoopbackAcceptor> server;
  std::unique_ptr<TBlackHole> hole;
  bool ready = false;
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    server = std::make_unique<tarvik::bench::TLoopbackAcceptor>();
    hole = std::make_unique<TBlackHole>();
    const bool listening = server->Start([](int fd) {
      if (tarvik::bench::ReadRequest([fd](char* b, std::size_t n) { return static_cast<long>(recv(fd, b, n, 0)); }))
        send(fd, kReply, std::strlen(kReply), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char drain[256];
      while (recv(fd, drain, sizeof drain, 0) > 0) {
      }
    });
    ready = listening && hole->Start(server->Port());
  }
  if (!ready) {
    std::fprintf(stderr, "connect_bench: no port that is free on both ::1 and 127.0.0.1, or no IPv6 loopback\n");
    return 1;
  }
  const int port = server->Port();
  tarvik::testing::SetResolver(DualResolver);

  const std::string dualUrl = "http://" + std::string(kName) + ":" + std::to_string(port) + "/sdk/send";
  const std::string directUrl = tarvik::bench::SendUrl("http", port);
  const tarvik::TFieldList fields = tarvik::bench::SendFields();
  const auto ours = [&](const std::string& url, double connectTimeout) {
    tarvik::TIdHTTP http;
    http.ConnectTimeout = connectTimeout;
    tarvik::bench::CheckReplyBody("connect_bench", http.PostForm(url, fields), "ours");
  };
  tarvik::bench::TCurlClient curl(dualUrl);
  curl_slist* resolve = curl_slist_append(nullptr, (std::string(kName) + ":" + std::to_string(port) + ":[::1],127.0.0.1").c_str());
  curl.SetOption(CURLOPT_RESOLVE, resolve);
  tarvik::bench::TCurlClient curlDirect(directUrl);

  std::vector<double> oursDirect, oursHole, oursHoleLimited, curlHole, curlBase;
  const auto time = [](auto&& run, std::vector<double>& out) {
    const TClock::time_point t0 = TClock::now();
    run();
    out.push_back(Ms(TClock::now() - t0));
  };
  for (int i = 0; i < rounds; ++i) {
    time([&] { ours(directUrl, 0); }, oursDirect);
    time([&] { tarvik::bench::CheckReplyBody("connect_bench", curlDirect.Exchange(), "curl"); }, curlBase);
    time([&] { ours(dualUrl, 0); }, oursHole);
    time([&] { ours(dualUrl, 10); }, oursHoleLimited);
    time([&] { tarvik::bench::CheckReplyBody("connect_bench", curl.Exchange(), "curl"); }, curlHole);
  }
  using tarvik::bench::Median;
  std::printf("direct to 127.0.0.1: ours %.3f ms, curl %.3f ms\n", Median(oursDirect), Median(curlBase));
  std::printf("first address black-holed ([::1], then 127.0.0.1): ours %.1f ms (%.1f ms with --connect-timeout), "
              "curl %.1f ms\n",
              Median(oursHole), Median(oursHoleLimited), Median(curlHole));
  std::printf("connect ratio ours/curl first address black-holed: %.2f (attempt delay 250 ms against curl's 200 ms)\n",
              Median(oursHole) / Median(curlHole));
  curl_slist_free_all(resolve);
  tarvik::testing::SetResolver(nullptr);
  return 0;
}
