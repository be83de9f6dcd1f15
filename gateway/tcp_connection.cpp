#include "gateway/tcp_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "gateway/errors.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

[[noreturn]] void ThrowErrno(int err, TPhase phase) {
  throw ESocketError(SocketErrorNumberFromErrno(err), phase);
}

std::vector<in_addr> ResolveIPv4(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return {literal};

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) throw ESocketError(SocketErrorNumberFromResolver(rc), TPhase::Resolve);
  std::vector<in_addr> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      addresses.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
  }
  freeaddrinfo(list);
  if (addresses.empty()) throw ESocketError(11001, TPhase::Resolve);
  return addresses;
}

// A connect() interrupted by a signal goes on in the background; wait for
// it to finish and fetch its outcome instead of calling connect() again.
int ConnectBlocking(int fd, const sockaddr_in& address) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

TTcpConnection::TTcpConnection(const std::string& host, int port) {
  const std::vector<in_addr> addresses = ResolveIPv4(host);
  int lastError = 0;
  for (const in_addr& a : addresses) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) ThrowErrno(errno, TPhase::Connect);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr = a;
    lastError = ConnectBlocking(fd, address);
    if (lastError == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
  }
  if (fd_ < 0) ThrowErrno(lastError, TPhase::Connect);

  // TCP_NODELAY as well as MSG_MORE (see Write): a body larger than the send
  // buffer can leave a short segment mid-stream when send() waits for
  // buffer space, and Nagle's algorithm would then hold the short last
  // segment until that one is acknowledged, which delayed ACK can stretch to
  // 40 ms.  Failing to set it costs only speed, so the result is not checked.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TTcpConnection::~TTcpConnection() { Close(); }

void TTcpConnection::Close() {
  if (fd_ >= 0) {
    close(fd_);  // never retried: on Linux the descriptor is gone even after EINTR
    fd_ = -1;
  }
}

void TTcpConnection::Write(std::string_view bytes, bool more) {
  if (fd_ < 0) throw ESocketError(10057, TPhase::Send);
  // MSG_MORE holds the head back until the body's write, so a request
  // leaves as one segment instead of a short head segment and the body.
#ifdef MSG_MORE
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
#else
  (void)more;
  const int flags = MSG_NOSIGNAL;
#endif
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, TPhase::Send);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TTcpConnection::SetReceiveTimeout(int timeoutMs) {
  if (timeoutMs == receiveTimeoutMs_) return;
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) ThrowErrno(errno, TPhase::Receive);
  receiveTimeoutMs_ = timeoutMs;
}

std::size_t TTcpConnection::Read(char* buffer, std::size_t capacity, int timeoutMs) {
  if (fd_ < 0) throw ESocketError(10057, TPhase::Receive);
  // SO_RCVTIMEO of zero means "no limit", so a zero limit is a
  // non-blocking receive instead.
  int flags = 0;
  if (timeoutMs == 0) {
    flags = MSG_DONTWAIT;
  } else {
    SetReceiveTimeout(timeoutMs < 0 ? -1 : timeoutMs);
  }
  for (;;) {
    const ssize_t n = recv(fd_, buffer, capacity, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) throw EReadTimeout();
    ThrowErrno(errno, TPhase::Receive);
  }
}

}  // namespace tarvik
