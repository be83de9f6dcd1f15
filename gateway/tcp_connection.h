// SPDX-License-Identifier: Apache-2.0
// One TCP connection on a POSIX socket, over IPv4 or IPv6, the byte
// transport under the protocol code.
//
// Strategy: two ways of waiting.  Without a cancel token and time limits
// (the common case) a connection is a blocking socket with as few system
// calls per exchange as the wire behaviour allows: a read without a time
// limit is a bare recv(); a read with one relies on SO_RCVTIMEO, set only
// when the limit changes (once per failed reply), not on a poll() before
// every recv().  With a token or a limit (TExchangeControl) the socket is
// non-blocking and every wait - the resolver, connect, each write and read -
// is a poll() on the socket beside the token's descriptor, bounded by the
// deadline that applies.  Writes pass MSG_NOSIGNAL, so a peer that has gone
// away gives an error, never SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/cancel.h"
#include "gateway/connector.h"
#include "gateway/errors.h"
#include "gateway/transport.h"

struct addrinfo;

namespace tarvik {

using TSteadyClock = std::chrono::steady_clock;

// Which of an exchange's time limits ran out.
enum class TTimeLimit { Connect, Total };

// A time limit that ran out before any request byte was written: socket
// error 10060 ("Connection timed out."), as the system's own time-out
// reads, and which limit it was.
class EConnectTimeLimit : public ESocketError {
 public:
  explicit EConnectTimeLimit(TTimeLimit limit);
  TTimeLimit Limit() const { return limit_; }

 private:
  TTimeLimit limit_;
};

// One that ran out later: "Read Timeout", and which limit it was.
class EExchangeTimeLimit : public EReadTimeout {
 public:
  explicit EExchangeTimeLimit(TTimeLimit limit) : limit_(limit) {}
  TTimeLimit Limit() const { return limit_; }

 private:
  TTimeLimit limit_;
};

// Cancel and time limits of one exchange.  While Connecting, both deadlines
// apply (resolving, connecting, a TLS handshake); afterwards only Deadline.
// A deadline that passes before a request byte was written fails with
// socket error 10060 (nothing sent), after it with EReadTimeout; a cancel
// fails with ECancelled(RequestWritten).
struct TExchangeControl {
  static constexpr TSteadyClock::time_point kNever = TSteadyClock::time_point::max();

  std::shared_ptr<TCancelToken> Cancel;
  TSteadyClock::time_point ConnectDeadline = kNever;
  TSteadyClock::time_point Deadline = kNever;
  bool Connecting = true;
  bool RequestWritten = false;

  // Sets the deadlines `connectTimeout` and `maxTime` seconds (0: none)
  // from `start`.
  void SetLimits(TSteadyClock::time_point start, double connectTimeout, double maxTime);
  bool Active() const { return Cancel || ConnectDeadline != kNever || Deadline != kNever; }
  // The deadline that applies now.
  TSteadyClock::time_point Due() const;
  // Throws ECancelled when the token has been raised.
  void ThrowIfCancelled() const;
  // Throws what a passed deadline means now: EConnectTimeLimit (10060)
  // before a request byte went out, EExchangeTimeLimit after.
  [[noreturn]] void ThrowDeadlinePassed() const;
};

enum class TWaitFor { Readable, Writable };

// Milliseconds from `now` to `end`, rounded up so that a wait never ends
// just before its deadline; -1 for kNever.
int MillisecondsUntil(TSteadyClock::time_point end, TSteadyClock::time_point now);

// Waits until `fd` is ready for `what`.  timeoutMs: this wait's own limit
// (< 0: none), which fails with EReadTimeout.  With `control`, a cancel or
// a deadline ends the wait too (see TExchangeControl); without it, this is
// a plain poll().  EINTR is waited through.
void WaitForFd(int fd, TWaitFor what, int timeoutMs, const TExchangeControl* control);

class TTcpConnection : public TTransport {
 public:
  // Resolves `host` (a literal directly, otherwise through the resolver,
  // for `family`) and connects to one of its addresses (connector.h).
  // With an active `control` the lookup runs on a thread of its own that
  // the exchange may abandon (getaddrinfo cannot be interrupted), and each
  // step honours the control.  Throws ESocketError (phase Resolve or
  // Connect), ECancelled.  The connect phase of the control ends with the
  // constructor.
  TTcpConnection(const std::string& host, int port, TExchangeControl control = {},
                 TIpFamily family = TIpFamily::Any);
  ~TTcpConnection() override;
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Writes all of `bytes` (looping on short writes).  `more`: further bytes
  // follow at once, so the kernel may hold these back to send them in the
  // same segment (MSG_MORE).  Throws ESocketError (phase Send), and with a
  // control ECancelled, EReadTimeout or 10060.
  void Write(std::string_view bytes, bool more) override;
  // Writes bytes that go before the request and are not part of it (a
  // proxy's CONNECT): they do not count as written, and a failure is one
  // of connecting (phase Connect).
  void WriteAhead(std::string_view bytes);

  // TByteSource.  Throws ESocketError (phase Receive) or EReadTimeout, and
  // with a control ECancelled.
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override;

  bool IsOpen() const override { return fd_ >= 0; }
  void Close();

  // For a transport layered on this connection (TLS): the socket, made
  // non-blocking, and the wait that honours this connection's control.
  int Fd() const { return fd_; }
  void SetNonBlocking();
  void WaitReady(TWaitFor what, int timeoutMs) const;
  // Throws when the exchange has been cancelled or its deadline has passed
  // (nothing without a control), for work that needs no wait.
  void CheckLimits() const;
  TExchangeControl& Control() { return control_; }
  const TExchangeControl& Control() const { return control_; }
  // Whether any byte went out through Write (or MarkRequestWritten).
  bool RequestWritten() const override { return control_.RequestWritten; }
  void MarkRequestWritten() { control_.RequestWritten = true; }

 private:
  void SetReceiveTimeout(int timeoutMs);
  void WriteAll(std::string_view bytes, bool more, bool request);

  TExchangeControl control_;
  bool controlled_ = false;  // control_.Active(): non-blocking socket, polled waits
  bool nonBlocking_ = false;
  int fd_ = -1;
  int receiveTimeoutMs_ = -1;  // what SO_RCVTIMEO is set to; -1: none
};

namespace testing {
// The resolver call, replaceable by tests that need a slow or failing
// lookup; nullptr restores getaddrinfo.  Set before any exchange runs.
using TGetAddrInfo = int (*)(const char* node, const char* service, const addrinfo* hints,
                             addrinfo** result);
void SetResolver(TGetAddrInfo resolver);
}  // namespace testing

}  // namespace tarvik
