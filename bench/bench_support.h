// SPDX-License-Identifier: Apache-2.0
// What the benchmarks share: timing and its statistics, and a loopback
// server thread that reads requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvik::bench {

using TClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Timing.

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The value below which a share `q` (0 to 1) of the others lies.
inline double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// Runs `exchange` `count` times, appending each run's microseconds to `out`.
template <typename Fn>
void TimeBlock(Fn&& exchange, int count, std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    const auto t0 = TClock::now();
    exchange();
    out.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
  }
}

// Ends the program (status 1) unless the reply body is the gateway's "0".
inline void CheckReplyBody(const char* program, const std::string& body, const char* who) {
  if (body != "0") {
    std::fprintf(stderr, "%s: %s got an unexpected reply body\n", program, who);
    std::exit(1);
  }
}

// ---------------------------------------------------------------------------
// The server side.

// Content-Length of a request head, matched ignoring case; 0 when absent.
inline std::size_t RequestContentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Reads one request whole: its head, then Content-Length bytes of body.
// read(buffer, size) answers as recv() does: the count read, 0 at the end,
// less than 0 on an error.  False when the request was cut short.
template <typename Read>
bool ReadRequest(Read&& read) {
  std::string received;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (headEnd != std::string::npos && received.size() >= want) return true;
    const long n = read(buffer, sizeof buffer);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos) want = headEnd + 4 + RequestContentLength(received.substr(0, headEnd + 2));
    }
  }
}

// A listening socket on 127.0.0.1 at a free port, and a thread that
// accepts its connections one at a time, hands each to `serve` and closes
// it.
class TLoopbackAcceptor {
 public:
  TLoopbackAcceptor() = default;
  ~TLoopbackAcceptor() { Stop(); }
  TLoopbackAcceptor(const TLoopbackAcceptor&) = delete;
  TLoopbackAcceptor& operator=(const TLoopbackAcceptor&) = delete;

  // False when no socket could listen (errno says why).
  bool Start(std::function<void(int fd)> serve) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] { Run(serve); });
    return true;
  }

  // Stops accepting, once the connection in hand is served.
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      shutdown(fd_, SHUT_RDWR);  // wakes the blocking accept()
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int Port() const { return port_; }

 private:
  void Run(const std::function<void(int)>& serve) {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve(c);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvik::bench
