// SPDX-License-Identifier: Apache-2.0
#include "gateway/tcp_connection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "gateway/connector.h"
#include "gateway/errors.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

[[noreturn]] void ThrowErrno(int err, TPhase phase) {
  throw ESocketError(SocketErrorNumberFromErrno(err), phase);
}

}  // namespace

int MillisecondsUntil(TSteadyClock::time_point end, TSteadyClock::time_point now) {
  if (end == TExchangeControl::kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void TExchangeControl::SetLimits(TSteadyClock::time_point start, double connectTimeout, double maxTime) {
  // Limits past a few years are as good as none (and would overflow).
  const auto at = [start](double seconds) {
    if (!(seconds > 0) || seconds > 1e8) return kNever;
    return start + std::chrono::duration_cast<TSteadyClock::duration>(std::chrono::duration<double>(seconds));
  };
  ConnectDeadline = at(connectTimeout);
  Deadline = at(maxTime);
}

TSteadyClock::time_point TExchangeControl::Due() const {
  return Connecting ? std::min(ConnectDeadline, Deadline) : Deadline;
}

void TExchangeControl::ThrowIfCancelled() const {
  if (Cancel && Cancel->Cancelled()) throw ECancelled(RequestWritten);
}

void TExchangeControl::ThrowDeadlinePassed() const {
  const TTimeLimit limit = Connecting && ConnectDeadline <= Deadline ? TTimeLimit::Connect : TTimeLimit::Total;
  if (!RequestWritten) throw EConnectTimeLimit(limit);
  throw EExchangeTimeLimit(limit);
}

EConnectTimeLimit::EConnectTimeLimit(TTimeLimit limit) : ESocketError(10060, TPhase::Connect), limit_(limit) {}

void WaitForFd(int fd, TWaitFor what, int timeoutMs, const TExchangeControl* control) {
  const short events = what == TWaitFor::Readable ? POLLIN : POLLOUT;
  const TSteadyClock::time_point start = TSteadyClock::now();
  const TSteadyClock::time_point waitEnd =
      timeoutMs < 0 ? TExchangeControl::kNever : start + std::chrono::milliseconds(timeoutMs);
  const int cancelFd = control && control->Cancel ? control->Cancel->Fd() : -1;
  // A token without a descriptor is looked at every 50 ms instead.
  const bool pollCancel = control && control->Cancel && cancelFd < 0;
  for (;;) {
    const TSteadyClock::time_point now = TSteadyClock::now();
    if (control != nullptr) {
      control->ThrowIfCancelled();
      if (control->Due() <= now) control->ThrowDeadlinePassed();
    }
    if (waitEnd <= now) throw EReadTimeout();
    int ms = MillisecondsUntil(std::min(waitEnd, control ? control->Due() : waitEnd), now);
    if (pollCancel) ms = ms < 0 ? 50 : std::min(ms, 50);
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = poll(p, cancelFd >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, control && control->Connecting ? TPhase::Connect : TPhase::Receive);
    }
    // Ready, or an error or hang-up that the next call on the socket reports.
    if (p[0].revents != 0) return;
  }
}

TTcpConnection::TTcpConnection(const std::string& host, int port, TExchangeControl control, TIpFamily family)
    : control_(std::move(control)), controlled_(control_.Active()), nonBlocking_(controlled_) {
  const TExchangeControl* c = controlled_ ? &control_ : nullptr;
  fd_ = ConnectToAny(ResolveHost(host, port, family, c), c);

  // TCP_NODELAY as well as MSG_MORE (see Write): a body larger than the send
  // buffer can leave a short segment mid-stream when send() waits for
  // buffer space, and Nagle's algorithm would then hold the short last
  // segment until that one is acknowledged, which delayed ACK can stretch to
  // 40 ms.  Failing to set it costs only speed, so the result is not checked.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  control_.Connecting = false;
}

TTcpConnection::~TTcpConnection() { Close(); }

void TTcpConnection::Close() {
  if (fd_ >= 0) {
    close(fd_);  // never retried: on Linux the descriptor is gone even after EINTR
    fd_ = -1;
  }
}

void TTcpConnection::SetNonBlocking() {
  if (fd_ < 0 || nonBlocking_) return;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno(errno, TPhase::Connect);
  nonBlocking_ = true;
}

void TTcpConnection::WaitReady(TWaitFor what, int timeoutMs) const {
  WaitForFd(fd_, what, timeoutMs, controlled_ ? &control_ : nullptr);
}

void TTcpConnection::CheckLimits() const {
  if (!controlled_) return;
  control_.ThrowIfCancelled();
  if (control_.Due() <= TSteadyClock::now()) control_.ThrowDeadlinePassed();
}

void TTcpConnection::Write(std::string_view bytes, bool more) { WriteAll(bytes, more, true); }

void TTcpConnection::WriteAhead(std::string_view bytes) { WriteAll(bytes, false, false); }

void TTcpConnection::WriteAll(std::string_view bytes, bool more, bool request) {
  const TPhase phase = request ? TPhase::Send : TPhase::Connect;
  if (fd_ < 0) throw ESocketError(10057, phase);
  // MSG_MORE holds the head back until the body's write, so a request
  // leaves as one segment instead of a short head segment and the body.
#ifdef MSG_MORE
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
#else
  (void)more;
  const int flags = MSG_NOSIGNAL;
#endif
  while (!bytes.empty()) {
    // A gateway that never reads fills the send buffer: each wait for room
    // is bounded like any other.
    CheckLimits();
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (nonBlocking_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitReady(TWaitFor::Writable, -1);
        continue;
      }
      ThrowErrno(errno, phase);
    }
    if (n > 0 && request) control_.RequestWritten = true;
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
  if (nonBlocking_) {
    CheckLimits();
    for (;;) {
      const ssize_t n = recv(fd_, buffer, capacity, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, TPhase::Receive);
      if (timeoutMs == 0) throw EReadTimeout();
      WaitReady(TWaitFor::Readable, timeoutMs);
    }
  }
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
