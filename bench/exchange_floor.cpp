// SPDX-License-Identifier: Apache-2.0
// exchange_floor: the least that a program can spend on N exchanges with a
// loopback gateway, at most P at once, as the yardstick of what a batch
// costs beyond its exchanges (cli_bench small-batch).
//
//   exchange_floor threads|poll PORT RECORDS PARALLEL BODY_FILE
//
// Each exchange connects to 127.0.0.1:PORT, posts the body of BODY_FILE to
// /sdk/send as HTTP/1.0 and reads the reply to the close; nothing is
// parsed, checked, journaled or reported.  "threads" makes P - 1 threads
// beside the first (the design of a blocking client: one exchange a
// thread); "poll" keeps up to P exchanges on non-blocking sockets in one
// thread's poll loop (curl's design).  Exits 0, or 1 with a message when
// an exchange fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in gGateway{};
std::string gRequest;  // the head and the body, sent in one piece
int gRecords = 0;
std::atomic<int> gNext{0};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "exchange_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Connect(bool nonBlocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) Die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&gGateway), sizeof gGateway) != 0 && errno != EINPROGRESS)
    Die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One exchange on a blocking socket.
void Exchange() {
  const int fd = Connect(false);
  if (send(fd, gRequest.data(), gRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(gRequest.size()))
    Die("send");
  char reply[4096];
  for (ssize_t n; (n = read(fd, reply, sizeof reply)) != 0;)
    if (n < 0 && errno != EINTR) Die("read");
  close(fd);
}

void* Worker(void*) {
  while (gNext.fetch_add(1) < gRecords) Exchange();
  return nullptr;
}

void RunThreads(int parallel) {
  std::vector<pthread_t> threads(static_cast<std::size_t>(std::max(1, std::min(parallel, gRecords))));
  for (std::size_t i = 1; i < threads.size(); ++i)
    if (pthread_create(&threads[i], nullptr, Worker, nullptr) != 0) Die("pthread_create");
  Worker(nullptr);
  for (std::size_t i = 1; i < threads.size(); ++i) pthread_join(threads[i], nullptr);
}

// Up to `parallel` exchanges at once, each connecting, then writing once
// writable, then reading to the close.
void RunPoll(int parallel) {
  struct TExchange {
    int Fd;
    bool Written;
  };
  std::vector<TExchange> live;
  std::vector<pollfd> waits;
  int started = 0;
  for (;;) {
    while (static_cast<int>(live.size()) < parallel && started < gRecords) {
      live.push_back({Connect(true), false});
      ++started;
    }
    if (live.empty()) return;
    waits.clear();
    for (const TExchange& e : live) waits.push_back({e.Fd, static_cast<short>(e.Written ? POLLIN : POLLOUT), 0});
    if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) Die("poll");
    for (std::size_t i = live.size(); i-- > 0;) {
      if (waits[i].revents == 0) continue;
      TExchange& e = live[i];
      if (!e.Written) {
        if (send(e.Fd, gRequest.data(), gRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(gRequest.size()))
          Die("send");
        e.Written = true;
        continue;
      }
      char reply[4096];
      const ssize_t n = read(e.Fd, reply, sizeof reply);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      if (n < 0) Die("read");
      close(e.Fd);
      live[i] = live.back();
      live.pop_back();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: exchange_floor threads|poll PORT RECORDS PARALLEL BODY_FILE\n");
    return 2;
  }
  const std::string mode = argv[1];
  gGateway.sin_family = AF_INET;
  gGateway.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  gGateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  gRecords = std::atoi(argv[3]);
  const int parallel = std::atoi(argv[4]);
  std::string body;
  const int fd = open(argv[5], O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(argv[5]);
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  gRequest = "POST /sdk/send HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  if (mode == "threads") RunThreads(parallel);
  else if (mode == "poll") RunPoll(parallel);
  else return 2;
  return 0;
}
