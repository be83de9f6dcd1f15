// SPDX-License-Identifier: Apache-2.0
// How the demo gateway's connections wait, apart from what the HTTP
// library does with a request once it is there.
//
// Strategy: a worker thread is given to a connection only when the head of
// a request has arrived whole; until then the connection waits on one
// thread of the gate's (epoll), whatever the number of connections, so that
// clients that send a byte now and then, or half a request and nothing
// more, cost a descriptor each and no worker.  (One exception: a plain
// connection just accepted, when a worker is idle, is waited for by that
// worker for up to kHeadWait first, since most clients send at once.)  Every request has a
// deadline from its first byte (kRequestDeadline), for its head in the gate
// and for its body on the worker; an idle connection (before its first
// request, or kept alive between two) waits at most kIoTimeout.  Over TLS
// the handshake is made in the gate too, without blocking.  What the gate
// has read ahead is handed to the worker in TConnection::Buffer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "demo-gateway/worker_pool.h"

namespace tarvik::demo {

using TGateClock = std::chrono::steady_clock;

// The largest head the gate reads ahead; beyond it the library sees the
// request (and refuses a head that long).
inline constexpr std::size_t kMaxHeadAhead = 64 * 1024;

// One client connection, plain or TLS, non-blocking.
struct TConnection {
  TConnection(int fd, SSL_CTX* tls);
  ~TConnection();  // closes (with a TLS close_notify when the handshake was made)
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  enum class TIo { Done, WantRead, WantWrite, Closed, Failed };
  struct TIoResult {
    TIo State;
    std::size_t Bytes = 0;
  };
  // One non-blocking step each.
  TIoResult Handshake();
  TIoResult Read(char* data, std::size_t size);
  TIoResult Write(const char* data, std::size_t size);
  // Decrypted bytes that TLS holds ready without the socket being readable.
  bool Pending() const;
  // Waits until the socket is ready for `want` or `until` passes.
  bool Wait(TIo want, TGateClock::time_point until) const;

  const int Fd;
  SSL* Tls = nullptr;
  bool Handshaken = false;
  std::string Buffer;          // read ahead, not yet taken by the library
  bool Started = false;        // a byte of the current request has arrived
  TGateClock::time_point Deadline;
  std::size_t Requests = 0;    // served on this connection so far
};

class TConnectionGate {
 public:
  using TServe = std::function<void(std::shared_ptr<TConnection>)>;

  // `serve` runs on a worker for each connection whose request head has
  // arrived; it hands a kept-alive connection back through Park().  `tls`,
  // when set, must outlive the gate.
  TConnectionGate(std::size_t maxWorkers, SSL_CTX* tls, TServe serve,
                  std::chrono::milliseconds requestDeadline, std::chrono::milliseconds idleTimeout);
  ~TConnectionGate();
  TConnectionGate(const TConnectionGate&) = delete;
  TConnectionGate& operator=(const TConnectionGate&) = delete;

  // A connection just accepted (the gate owns the descriptor from here).
  void Admit(int fd);
  // A connection that waits for its next request.
  void Park(std::shared_ptr<TConnection> connection);
  // Closes every waiting connection, wakes the workers' waits and joins
  // them.  Admit and Park close what they are given afterwards.
  void Shutdown();

  std::chrono::milliseconds RequestDeadline() const { return requestDeadline_; }
  std::chrono::milliseconds IdleTimeout() const { return idleTimeout_; }

 private:
  void Loop();
  // Reads what has arrived; dispatches the connection once its head is
  // whole.  False: it is done with (closed or dispatched).
  bool Progress(const std::shared_ptr<TConnection>& connection);
  void Dispatch(std::shared_ptr<TConnection> connection);
  // Hands a plain connection whose head has not arrived to an idle worker,
  // which waits a little for it; false: no worker is idle.
  bool AwaitHeadOnIdleWorker(const std::shared_ptr<TConnection>& connection);
  // On that worker: until the head is there, the wait is over (the gate
  // waits on) or the connection has ended.
  enum class THeadWait { Arrived, Waiting, Ended };
  THeadWait AwaitHead(TConnection& connection);
  void Watch(const std::shared_ptr<TConnection>& connection, TConnection::TIo want);

  const std::chrono::milliseconds requestDeadline_, idleTimeout_;
  SSL_CTX* const tls_;
  const TServe serve_;
  TWorkerPool pool_;
  const int epoll_;
  const int wake_;  // eventfd: something was handed in, or Shutdown

  std::mutex mutex_;  // guards the three members below
  std::vector<std::shared_ptr<TConnection>> handedIn_;
  std::unordered_set<TConnection*> serving_;  // on workers now
  bool stopping_ = false;

  // Owned by the gate's thread.
  std::unordered_map<TConnection*, std::shared_ptr<TConnection>> waiting_;
  std::thread thread_;
};

}  // namespace tarvik::demo
