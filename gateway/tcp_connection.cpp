// SPDX-License-Identifier: Apache-2.0
#include "gateway/tcp_connection.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway/errors.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

[[noreturn]] void ThrowErrno(int err, TPhase phase) {
  throw ESocketError(SocketErrorNumberFromErrno(err), phase);
}

std::atomic<testing::TGetAddrInfo> resolverForTesting{nullptr};

// 0, or the socket error number of a failed lookup.
int LookupIPv4(const std::string& host, std::vector<in_addr>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const testing::TGetAddrInfo resolver = resolverForTesting.load(std::memory_order_acquire);
  const int rc = resolver ? resolver(host.c_str(), nullptr, &hints, &list)
                          : getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return SocketErrorNumberFromResolver(rc);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      addresses.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
  }
  freeaddrinfo(list);
  return addresses.empty() ? 11001 : 0;
}

// One lookup on a thread of its own.  The thread and the waiting exchange
// share this state; whichever lets go last frees it, so an exchange that
// gives up (cancel, time limit) simply leaves, and the thread finishes the
// lookup on its own later.  The state is reachable from the running thread
// only through its own stack, never through a global, so nothing is left
// behind once it ends, and a process that exits meanwhile leaks nothing a
// leak checker could see as lost.
struct TLookup {
  explicit TLookup(std::string h) : Host(std::move(h)), Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TLookup() {
    if (Fd >= 0) close(Fd);
  }
  TLookup(const TLookup&) = delete;
  TLookup& operator=(const TLookup&) = delete;

  const std::string Host;
  const int Fd;  // readable once Done
  int Number = 0;
  std::vector<in_addr> Addresses;
  std::atomic<bool> Done{false};
};

// Starts the lookup thread; false when no thread could be had.  The thread
// takes no signals (they belong to the program's own threads).
bool StartLookupThread(const std::shared_ptr<TLookup>& lookup) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    std::thread([lookup] {
      lookup->Number = LookupIPv4(lookup->Host, lookup->Addresses);
      lookup->Done.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(lookup->Fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

std::vector<in_addr> ResolveIPv4(const std::string& host, const TExchangeControl* control) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return {literal};

  if (control != nullptr) {
    control->ThrowIfCancelled();
    auto lookup = std::make_shared<TLookup>(host);
    if (lookup->Fd >= 0 && StartLookupThread(lookup)) {
      while (!lookup->Done.load(std::memory_order_acquire)) {
        WaitForFd(lookup->Fd, TWaitFor::Readable, -1, control);
      }
      if (lookup->Number != 0) throw ESocketError(lookup->Number, TPhase::Resolve);
      return std::move(lookup->Addresses);
    }
    // No thread or descriptor to be had: resolve here, unabandonable.
  }
  std::vector<in_addr> addresses;
  const int number = LookupIPv4(host, addresses);
  if (number != 0) throw ESocketError(number, TPhase::Resolve);
  return addresses;
}

// A blocking connect() interrupted by a signal goes on in the background;
// wait for it to finish and fetch its outcome instead of calling connect()
// again.  A non-blocking one is waited for through the control.
int Connect(int fd, const sockaddr_in& address, const TExchangeControl* control) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (control != nullptr) {
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    WaitForFd(fd, TWaitFor::Writable, -1, control);
  } else {
    if (errno != EINTR) return errno;
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return errno;
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Milliseconds from now to `end`, rounded up so that a wait never ends
// just before its deadline; -1 for kNever.
int MillisecondsUntil(TSteadyClock::time_point end, TSteadyClock::time_point now) {
  if (end == TExchangeControl::kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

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
  if (!RequestWritten) throw ESocketError(10060, TPhase::Connect);
  throw EReadTimeout();
}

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

TTcpConnection::TTcpConnection(const std::string& host, int port, TExchangeControl control)
    : control_(std::move(control)), controlled_(control_.Active()), nonBlocking_(controlled_) {
  const TExchangeControl* c = controlled_ ? &control_ : nullptr;
  const std::vector<in_addr> addresses = ResolveIPv4(host, c);
  int lastError = 0;
  for (const in_addr& a : addresses) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (controlled_ ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
    if (fd < 0) ThrowErrno(errno, TPhase::Connect);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr = a;
    try {
      lastError = Connect(fd, address, c);
    } catch (...) {
      close(fd);
      throw;
    }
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
      ThrowErrno(errno, TPhase::Send);
    }
    if (n > 0) control_.RequestWritten = true;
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

namespace testing {
void SetResolver(TGetAddrInfo resolver) { resolverForTesting.store(resolver, std::memory_order_release); }
}  // namespace testing

}  // namespace tarvik
