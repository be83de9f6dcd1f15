// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/connection_gate.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>

namespace tarvik::demo {
namespace {

// The gate looks at the deadlines this often; a connection past its own is
// closed at most this much later.
constexpr int kSweepMs = 100;

// How long an idle worker waits for the head of a request on a connection
// just accepted before the connection goes to wait in the gate.
constexpr std::chrono::milliseconds kHeadWait{20};

bool HeadComplete(const std::string& bytes) {
  return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

// Reads what has arrived on a connection (past its TLS handshake) into its
// buffer, the request's deadline starting with its first byte, until the
// head is whole (or as much as may come ahead of it): Done then, else the
// read's own state (WantRead or WantWrite: more is to come; Closed or
// Failed: the connection has ended).
TConnection::TIo TakeHead(TConnection& c, std::chrono::milliseconds requestDeadline) {
  using TIo = TConnection::TIo;
  char bytes[16 * 1024];
  for (;;) {
    const TConnection::TIoResult read = c.Read(bytes, sizeof bytes);
    if (read.State != TIo::Done) return read.State;
    if (!c.Started) {
      c.Started = true;
      c.Deadline = TGateClock::now() + requestDeadline;
    }
    c.Buffer.append(bytes, read.Bytes);
    if (HeadComplete(c.Buffer) || c.Buffer.size() >= kMaxHeadAhead) return TIo::Done;
  }
}

TConnection::TIoResult TlsStep(SSL* ssl, int result) {
  using TIo = TConnection::TIo;
  if (result > 0) return {TIo::Done, static_cast<std::size_t>(result)};
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return {TIo::WantRead};
    case SSL_ERROR_WANT_WRITE: return {TIo::WantWrite};
    case SSL_ERROR_ZERO_RETURN: return {TIo::Closed};
    default:
      ERR_clear_error();
      return {TIo::Failed};
  }
}

TConnection::TIoResult SocketStep(ssize_t result, bool reading) {
  using TIo = TConnection::TIo;
  if (result > 0) return {TIo::Done, static_cast<std::size_t>(result)};
  if (result == 0 && reading) return {TIo::Closed};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {reading ? TIo::WantRead : TIo::WantWrite};
  return {TIo::Failed};
}

}  // namespace

TConnection::TConnection(int fd, SSL_CTX* tls) : Fd(fd) {
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
  if (tls != nullptr) {
    Tls = SSL_new(tls);
    if (Tls == nullptr || SSL_set_fd(Tls, Fd) != 1) throw std::runtime_error("cannot set up TLS for a connection");
    SSL_set_accept_state(Tls);
  } else {
    Handshaken = true;
  }
}

TConnection::~TConnection() {
  if (Tls != nullptr) {
    if (Handshaken) SSL_shutdown(Tls);  // one close_notify, not waited for
    SSL_free(Tls);
    ERR_clear_error();
  }
  close(Fd);
}

TConnection::TIoResult TConnection::Handshake() {
  if (Handshaken) return {TIo::Done};
  const TIoResult step = TlsStep(Tls, SSL_do_handshake(Tls));
  if (step.State == TIo::Done) Handshaken = true;
  return step;
}

TConnection::TIoResult TConnection::Read(char* data, std::size_t size) {
  if (Tls != nullptr) return TlsStep(Tls, SSL_read(Tls, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))));
  return SocketStep(recv(Fd, data, size, 0), true);
}

TConnection::TIoResult TConnection::Write(const char* data, std::size_t size) {
  if (Tls != nullptr) return TlsStep(Tls, SSL_write(Tls, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))));
  return SocketStep(send(Fd, data, size, MSG_NOSIGNAL), false);
}

bool TConnection::Pending() const { return Tls != nullptr && SSL_pending(Tls) > 0; }

bool TConnection::Wait(TIo want, TGateClock::time_point until) const {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TGateClock::now()).count();
    if (left <= 0) return false;
    pollfd p{Fd, static_cast<short>(want == TIo::WantWrite ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 1000)));
    if (n > 0) return true;  // ready, or an error the next step reports
    if (n < 0 && errno != EINTR) return false;
  }
}

TConnectionGate::TConnectionGate(std::size_t maxWorkers, SSL_CTX* tls, TServe serve,
                                 std::chrono::milliseconds requestDeadline,
                                 std::chrono::milliseconds idleTimeout)
    : requestDeadline_(requestDeadline),
      idleTimeout_(idleTimeout),
      tls_(tls),
      serve_(std::move(serve)),
      pool_(maxWorkers),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot set up the connection gate");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  thread_ = std::thread([this] { Loop(); });
}

TConnectionGate::~TConnectionGate() {
  Shutdown();
  close(wake_);
  close(epoll_);
}

void TConnectionGate::Admit(int fd) {
  std::shared_ptr<TConnection> connection;
  try {
    connection = std::make_shared<TConnection>(fd, tls_);
  } catch (const std::exception&) {
    close(fd);
    return;
  }
  connection->Deadline = TGateClock::now() + idleTimeout_;
  // A plain request has often arrived whole by the time it is accepted:
  // then it goes to a worker at once, without a turn through the gate.
  // When it has not, and a worker is idle, that worker waits a little for
  // the head itself (a client often sends just after connecting), which
  // saves the hand-over to the gate's thread and back; no worker is
  // started for it, so clients that send nothing keep none but the idle
  // ones, and only for kHeadWait each.
  if (connection->Tls == nullptr) {
    switch (TakeHead(*connection, requestDeadline_)) {
      case TConnection::TIo::Done: Dispatch(std::move(connection)); return;
      case TConnection::TIo::Closed:
      case TConnection::TIo::Failed: return;
      default: break;
    }
    if (AwaitHeadOnIdleWorker(connection)) return;
  }
  Park(std::move(connection));
}

bool TConnectionGate::AwaitHeadOnIdleWorker(const std::shared_ptr<TConnection>& connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return true;  // dropped: closes
    serving_.insert(connection.get());
  }
  std::function<void()> task = [this, connection]() mutable {
    switch (AwaitHead(*connection)) {
      case THeadWait::Arrived: serve_(connection); break;  // may Park it again
      case THeadWait::Waiting: Park(connection); break;
      case THeadWait::Ended: break;  // closes
    }
    std::lock_guard lock(mutex_);
    serving_.erase(connection.get());
  };
  if (pool_.EnqueueIfIdle(task)) return true;
  std::lock_guard lock(mutex_);
  serving_.erase(connection.get());
  return false;
}

TConnectionGate::THeadWait TConnectionGate::AwaitHead(TConnection& c) {
  using TIo = TConnection::TIo;
  const TGateClock::time_point until = TGateClock::now() + kHeadWait;
  for (;;) {
    const TIo state = TakeHead(c, requestDeadline_);
    if (state == TIo::Done) return THeadWait::Arrived;
    if (state != TIo::WantRead) return THeadWait::Ended;
    if (!c.Wait(TIo::WantRead, std::min(until, c.Deadline))) return THeadWait::Waiting;  // on in the gate
  }
}

void TConnectionGate::Park(std::shared_ptr<TConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped: closes
    handedIn_.push_back(std::move(connection));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void TConnectionGate::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    handedIn_.clear();
    // A worker waiting for a slow body wakes at once.
    for (TConnection* connection : serving_) shutdown(connection->Fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  pool_.Shutdown();
}

void TConnectionGate::Dispatch(std::shared_ptr<TConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    serving_.insert(connection.get());
  }
  pool_.Enqueue([this, connection = std::move(connection)]() mutable {
    serve_(connection);  // may Park it again
    {
      // Listed until here, and alive while listed (Shutdown looks at it).
      std::lock_guard lock(mutex_);
      serving_.erase(connection.get());
    }
    connection.reset();
  });
}

void TConnectionGate::Watch(const std::shared_ptr<TConnection>& connection, TConnection::TIo want) {
  epoll_event event{};
  event.events = want == TConnection::TIo::WantWrite ? EPOLLOUT : EPOLLIN;
  event.data.ptr = connection.get();
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->Fd, &event) != 0)
    epoll_ctl(epoll_, EPOLL_CTL_ADD, connection->Fd, &event);
}

bool TConnectionGate::Progress(const std::shared_ptr<TConnection>& connection) {
  using TIo = TConnection::TIo;
  TConnection& c = *connection;
  if (!c.Handshaken) {
    const TConnection::TIoResult step = c.Handshake();
    if (step.State == TIo::WantRead || step.State == TIo::WantWrite) {
      Watch(connection, step.State);
      return true;
    }
    if (step.State != TIo::Done) return false;
  }
  const TIo state = TakeHead(c, requestDeadline_);
  if (state == TIo::WantRead || state == TIo::WantWrite) {
    Watch(connection, state);
    return true;
  }
  if (state != TIo::Done) return false;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c.Fd, nullptr);
  Dispatch(connection);
  return false;
}

void TConnectionGate::Loop() {
  epoll_event events[256];
  TGateClock::time_point nextSweep = TGateClock::now() + std::chrono::milliseconds(kSweepMs);
  for (;;) {
    const int n = epoll_wait(epoll_, events, 256, kSweepMs);
    std::vector<std::shared_ptr<TConnection>> incoming;
    for (int i = 0; i < n; ++i) {
      auto* const raw = static_cast<TConnection*>(events[i].data.ptr);
      if (raw == nullptr) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        if (stopping_) {
          waiting_.clear();  // closes them
          return;
        }
        incoming.swap(handedIn_);
        continue;
      }
      const auto at = waiting_.find(raw);
      if (at == waiting_.end()) continue;  // closed by an earlier event of this round
      const std::shared_ptr<TConnection> connection = at->second;
      if (!Progress(connection)) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, raw->Fd, nullptr);
        waiting_.erase(raw);
      }
    }
    for (std::shared_ptr<TConnection>& connection : incoming) {
      TConnection* const raw = connection.get();
      waiting_.emplace(raw, connection);
      // Bytes TLS already holds never make the socket readable: look now.
      if (!Progress(connection)) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, raw->Fd, nullptr);
        waiting_.erase(raw);
      }
    }
    const TGateClock::time_point now = TGateClock::now();
    if (now < nextSweep) continue;
    nextSweep = now + std::chrono::milliseconds(kSweepMs);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now < it->second->Deadline) {
        ++it;
        continue;
      }
      epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first->Fd, nullptr);
      it = waiting_.erase(it);
    }
  }
}

}  // namespace tarvik::demo
