// SPDX-License-Identifier: Apache-2.0
// reply_memory_bench: the command-line sender's peak memory for a reply of
// 1 GiB, read to the close and chunked, with max_reply_bytes raised to fit.
//
// A loopback server thread answers each request with the large reply; the
// sender runs as a child process (its standard output to /dev/null) and
// its peak resident size comes from wait4's rusage.  A send with a one-byte
// reply gives the sender's own size, so that what the reply costs shows on
// its own: the ratio lines are that cost over the reply's size (1.00: the
// reply is held once, never copied whole).
//
//   reply_memory_bench [--mib N]   reply size (default 1024)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <thread>
#include <vector>

namespace {

enum class TFraming { UntilClose, Chunked, Tiny };

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request: its head, then Content-Length bytes of body.
void ReadRequest(int fd) {
  std::string got;
  char buffer[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    got.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      need = end + 4 + (at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10));
    }
  }
}

void Serve(int listener, const std::atomic<TFraming>& framing, std::uint64_t bytes) {
  const std::string block(1 << 20, 'x');
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    ReadRequest(fd);
    switch (framing.load()) {
      case TFraming::Tiny:
        SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0");
        break;
      case TFraming::UntilClose: {
        bool ok = SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
        for (std::uint64_t sent = 0; ok && sent < bytes; sent += block.size()) ok = SendAll(fd, block);
        break;
      }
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
    close(fd);
  }
}

struct TRun {
  int Status = -1;
  double PeakMiB = 0;
  double Seconds = 0;
};

TRun RunSender(int port, const std::string& config) {
  const std::string gateway = "127.0.0.1:" + std::to_string(port);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl(TARVIK_SMS_SEND, TARVIK_SMS_SEND, "--config", config.c_str(), "--gateway", gateway.c_str(), "--tel", "1",
          "--message", "hi", static_cast<char*>(nullptr));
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
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: reply_memory_bench [--mib N]\n");
      return 2;
    }
  }
  const std::uint64_t bytes = mib << 20;

  char dir[] = "/tmp/tarvik-reply-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string config = std::string(dir) + "/tarvik-sms.conf";
  if (FILE* f = std::fopen(config.c_str(), "w")) {
    std::fprintf(f, "[gateway]\nmax_reply_bytes = %llu\n", static_cast<unsigned long long>(bytes + (1 << 20)));
    std::fclose(f);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const int port = ntohs(addr.sin_port);
  std::atomic<TFraming> framing{TFraming::Tiny};
  std::thread server(Serve, listener, std::cref(framing), bytes);
  server.detach();

  const TRun tiny = RunSender(port, config);
  std::printf("sender, one-byte reply: peak %.1f MiB (exit %d)\n", tiny.PeakMiB, tiny.Status);
  const double replyMiB = static_cast<double>(mib);
  double ratios[2] = {0, 0};
  const struct {
    TFraming Framing;
    const char* Name;
  } kinds[] = {{TFraming::UntilClose, "read to the close"}, {TFraming::Chunked, "chunked"}};
  for (int k = 0; k < 2; ++k) {
    framing = kinds[k].Framing;
    const TRun run = RunSender(port, config);
    ratios[k] = (run.PeakMiB - tiny.PeakMiB) / replyMiB;
    std::printf("sender, %llu MiB reply %s: peak %.1f MiB in %.2f s (exit %d)\n",
                static_cast<unsigned long long>(mib), kinds[k].Name, run.PeakMiB, run.Seconds, run.Status);
  }
  std::printf("reply memory ratio (peak - sender alone) / reply, read to the close: %.3f\n", ratios[0]);
  std::printf("reply memory ratio (peak - sender alone) / reply, chunked: %.3f\n", ratios[1]);
  unlink(config.c_str());
  rmdir(dir);
  return 0;
}
