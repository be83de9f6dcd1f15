// SPDX-License-Identifier: Apache-2.0
#include "gateway/connector.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "gateway/errors.h"
#include "gateway/tcp_connection.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

std::atomic<testing::TGetAddrInfo> resolverForTesting{nullptr};

int FamilyOf(TIpFamily family) {
  switch (family) {
    case TIpFamily::V4: return AF_INET;
    case TIpFamily::V6: return AF_INET6;
    case TIpFamily::Any: break;
  }
  return AF_UNSPEC;
}

void SetPort(TSocketAddress& address, int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (address.Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.Storage)->sin_port = p;
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.Storage)->sin6_port = p;
  }
}

// 0, or the socket error number of a failed lookup.  No AI_ADDRCONFIG: a
// name for ::1 must resolve on a machine whose only IPv6 is loopback.
int Lookup(const std::string& host, int port, TIpFamily family, std::vector<TSocketAddress>& addresses) {
  addrinfo hints{};
  hints.ai_family = FamilyOf(family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = 0;
  addrinfo* list = nullptr;
  const testing::TGetAddrInfo resolver = resolverForTesting.load(std::memory_order_acquire);
  const int rc = resolver ? resolver(host.c_str(), nullptr, &hints, &list)
                          : getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return SocketErrorNumberFromResolver(rc);
  const int wanted = FamilyOf(family);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (wanted != AF_UNSPEC && ai->ai_family != wanted) continue;
    const socklen_t length = ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (ai->ai_addrlen < length) continue;
    TSocketAddress a;
    std::memcpy(&a.Storage, ai->ai_addr, length);
    a.Length = length;
    SetPort(a, port);
    // A name may list one address twice (an /etc/hosts line and DNS).
    const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const TSocketAddress& b) {
      return b.Length == a.Length && std::memcmp(&b.Storage, &a.Storage, a.Length) == 0;
    });
    if (!seen) addresses.push_back(a);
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
  TLookup(std::string h, int p, TIpFamily f)
      : Host(std::move(h)), Port(p), Family(f), Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TLookup() {
    if (Fd >= 0) close(Fd);
  }
  TLookup(const TLookup&) = delete;
  TLookup& operator=(const TLookup&) = delete;

  const std::string Host;
  const int Port;
  const TIpFamily Family;
  const int Fd;  // readable once Done
  int Number = 0;
  std::vector<TSocketAddress> Addresses;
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
      lookup->Number = Lookup(lookup->Host, lookup->Port, lookup->Family, lookup->Addresses);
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

// A blocking connect() interrupted by a signal goes on in the background;
// wait for it to finish and fetch its outcome instead of calling connect()
// again.
int ConnectBlocking(int fd, const TSocketAddress& address) {
  if (connect(fd, address.Address(), address.Length) == 0) return 0;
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

// The attempts still connecting; closes what it holds unless handed out.
class TAttempts {
 public:
  TAttempts() = default;
  TAttempts(const TAttempts&) = delete;
  TAttempts& operator=(const TAttempts&) = delete;
  ~TAttempts() {
    for (const int fd : fds_) close(fd);
  }
  bool Empty() const { return fds_.empty(); }
  std::size_t Size() const { return fds_.size(); }
  int At(std::size_t i) const { return fds_[i]; }
  void Add(int fd) { fds_.push_back(fd); }
  // Takes attempt `i` out, open, for the caller.
  int Take(std::size_t i) {
    const int fd = fds_[i];
    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    return fd;
  }
  void Drop(std::size_t i) { close(Take(i)); }

 private:
  std::vector<int> fds_;
};

// The race of RFC 8305 on non-blocking sockets.
int Race(const std::vector<TSocketAddress>& addresses, const TExchangeControl* control) {
  TAttempts attempts;
  std::size_t next = 0;
  int lastError = ECONNREFUSED;
  TSteadyClock::time_point nextStart = TSteadyClock::now();
  const int cancelFd = control && control->Cancel ? control->Cancel->Fd() : -1;
  // A token without a descriptor is looked at every 50 ms instead.
  const bool pollCancel = control && control->Cancel && cancelFd < 0;
  std::vector<pollfd> waits;
  for (;;) {
    TSteadyClock::time_point now = TSteadyClock::now();
    if (control != nullptr) {
      control->ThrowIfCancelled();
      if (control->Due() <= now) control->ThrowDeadlinePassed();
    }
    if (next < addresses.size() && (attempts.Empty() || nextStart <= now)) {
      const TSocketAddress& address = addresses[next++];
      const int fd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
      if (fd < 0) {
        // No IPv6 in this kernel, or out of descriptors: the next address
        // may do.
        lastError = errno;
        continue;
      }
      if (connect(fd, address.Address(), address.Length) == 0) return fd;
      if (errno == EINPROGRESS || errno == EINTR) {
        attempts.Add(fd);
        nextStart = now + kAttemptDelay;
      } else {
        lastError = errno;  // refused or unreachable at once: the next one now
        close(fd);
        nextStart = now;
      }
      continue;
    }
    if (attempts.Empty()) throw ESocketError(SocketErrorNumberFromErrno(lastError), TPhase::Connect);

    TSteadyClock::time_point until = control ? control->Due() : TExchangeControl::kNever;
    if (next < addresses.size()) until = std::min(until, nextStart);
    int ms = MillisecondsUntil(until, now);
    if (pollCancel) ms = ms < 0 ? 50 : std::min(ms, 50);
    waits.clear();
    for (std::size_t i = 0; i < attempts.Size(); ++i) waits.push_back({attempts.At(i), POLLOUT, 0});
    if (cancelFd >= 0) waits.push_back({cancelFd, POLLIN, 0});
    const int n = poll(waits.data(), waits.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(SocketErrorNumberFromErrno(errno), TPhase::Connect);
    }
    if (n == 0) continue;
    // From the back, so that dropping one leaves the others' places.
    for (std::size_t i = attempts.Size(); i-- > 0;) {
      if (waits[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(attempts.At(i), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return attempts.Take(i);  // the others close with `attempts`
      lastError = err;
      attempts.Drop(i);
      nextStart = now;  // a failed attempt does not hold the next one back
    }
  }
}

}  // namespace

std::string TSocketAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr, text, sizeof text);
  } else if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool LiteralAddress(const std::string& host, int port, TSocketAddress& address) {
  address = TSocketAddress{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.Storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.Length = sizeof(sockaddr_in);
    SetPort(address, port);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.Storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    address.Length = sizeof(sockaddr_in6);
    SetPort(address, port);
    return true;
  }
  address = TSocketAddress{};
  return false;
}

std::vector<TSocketAddress> InterleaveFamilies(const std::vector<TSocketAddress>& addresses) {
  std::vector<const TSocketAddress*> v6, v4;
  for (const TSocketAddress& a : addresses) (a.Family() == AF_INET6 ? v6 : v4).push_back(&a);
  std::vector<TSocketAddress> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(*v6[i]);
    if (i < v4.size()) out.push_back(*v4[i]);
  }
  return out;
}

std::vector<TSocketAddress> ResolveHost(const std::string& host, int port, TIpFamily family,
                                        const TExchangeControl* control) {
  // The resolver would see only the part before a NUL.
  if (host.find('\0') != std::string::npos) throw ESocketError(11001, TPhase::Resolve);
  TSocketAddress literal;
  if (LiteralAddress(host, port, literal)) {
    const int wanted = FamilyOf(family);
    if (wanted != AF_UNSPEC && literal.Family() != wanted) throw ESocketError(10047, TPhase::Resolve);
    return {literal};
  }

  if (control != nullptr) {
    control->ThrowIfCancelled();
    auto lookup = std::make_shared<TLookup>(host, port, family);
    if (lookup->Fd >= 0 && StartLookupThread(lookup)) {
      while (!lookup->Done.load(std::memory_order_acquire)) {
        WaitForFd(lookup->Fd, TWaitFor::Readable, -1, control);
      }
      if (lookup->Number != 0) throw ESocketError(lookup->Number, TPhase::Resolve);
      return InterleaveFamilies(lookup->Addresses);
    }
    // No thread or descriptor to be had: resolve here, unabandonable.
  }
  std::vector<TSocketAddress> addresses;
  const int number = Lookup(host, port, family, addresses);
  if (number != 0) throw ESocketError(number, TPhase::Resolve);
  return InterleaveFamilies(addresses);
}

int ConnectToAny(const std::vector<TSocketAddress>& addresses, const TExchangeControl* control) {
  if (addresses.empty()) throw ESocketError(11001, TPhase::Resolve);
  if (control == nullptr && addresses.size() == 1) {
    // The plain path: one blocking socket, one connect().
    const TSocketAddress& address = addresses.front();
    const int fd = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw ESocketError(SocketErrorNumberFromErrno(errno), TPhase::Connect);
    const int err = ConnectBlocking(fd, address);
    if (err != 0) {
      close(fd);
      throw ESocketError(SocketErrorNumberFromErrno(err), TPhase::Connect);
    }
    return fd;
  }
  const int fd = Race(addresses, control);
  if (control == nullptr) {
    // The winner of a race without limits goes back to blocking calls.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      close(fd);
      throw ESocketError(SocketErrorNumberFromErrno(err), TPhase::Connect);
    }
  }
  return fd;
}

namespace testing {
void SetResolver(TGetAddrInfo resolver) { resolverForTesting.store(resolver, std::memory_order_release); }
}  // namespace testing

}  // namespace tarvik
