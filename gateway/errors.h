// SPDX-License-Identifier: Apache-2.0
// Failures of a gateway exchange.  Every failure is an exception whose
// what() is the exact text the user sees.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvik {

// Every failure of an exchange, with the one answer a caller needs to know
// what to tell the user: did any byte of the request go out?  False means
// the gateway cannot have the message, so that trying again cannot deliver
// it twice; true means it may have it.  Each failure starts with its
// thrower's view (a socket error while resolving or connecting: false;
// while sending or receiving: true); TIdHTTP::PostForm sets the exact
// answer from its connection on every failure that leaves it.
class EIdException : public std::runtime_error {
 public:
  explicit EIdException(const std::string& message, bool requestWritten = false)
      : std::runtime_error(message), requestWritten_(requestWritten) {}
  bool RequestWritten() const { return requestWritten_; }
  void SetRequestWritten(bool written) { requestWritten_ = written; }

 private:
  bool requestWritten_;
};

// "Socket Error # <number>\r\n<text>", numbers as in the Windows Sockets
// numbering (see SocketErrorText).
class ESocketError : public EIdException {
 public:
  enum class TPhase { Resolve, Connect, Send, Receive };
  ESocketError(int number, TPhase phase);
  int Number() const { return number_; }
  TPhase Phase() const { return phase_; }

 private:
  int number_;
  TPhase phase_;
};

// "Connection Closed Gracefully."
class EConnClosedGracefully : public EIdException {
 public:
  EConnClosedGracefully();
};

// "Read Timeout"
class EReadTimeout : public EIdException {
 public:
  EReadTimeout();
};

// "Max line length exceeded."
class EMaxLineLengthExceeded : public EIdException {
 public:
  EMaxLineLengthExceeded();
};

// "Undefined situation": a 2xx reply whose header block was cut off.
class EUndefinedSituation : public EIdException {
 public:
  EUndefinedSituation();
};

// "Reply too large": the reply's header blocks or its body passed their
// limit (in bytes received); the request had reached the gateway.
class EReplyTooLarge : public EIdException {
 public:
  EReplyTooLarge();
};

// "Reply cut short: 1 of 10 bytes arrived" and the like: a 2xx reply whose
// body fell short of its framing, when the client's StrictFraming is set
// (see TCutShort in reply_reader.h).  The request had reached the gateway.
class EReplyCutShort : public EIdException {
 public:
  EReplyCutShort(const std::string& message, std::uint64_t arrived, std::uint64_t announced)
      : EIdException(message), arrived_(arrived), announced_(announced) {}
  std::uint64_t Arrived() const { return arrived_; }
  // The bytes announced (Content-Length); 0 when the framing did not say.
  std::uint64_t Announced() const { return announced_; }

 private:
  std::uint64_t arrived_;
  std::uint64_t announced_;
};

// A TLS failure, its message naming the reason as OpenSSL reports it: a
// refused handshake or certificate ("TLS handshake failed: ...", "TLS
// certificate not accepted: ..."), before any request byte went out
// (beforeRequest), or a broken TLS stream later ("TLS error: ...").
class ETlsError : public EIdException {
 public:
  ETlsError(const std::string& message, bool beforeRequest) : EIdException(message, !beforeRequest) {}
};

// The exchange was cancelled through its TCancelToken: "Send cancelled:
// nothing was sent" when no byte of the request had been written, else
// "Send cancelled: the gateway may already have the message".
class ECancelled : public EIdException {
 public:
  explicit ECancelled(bool requestWritten);
};

// A reply whose status is not a success: what() is the status line as
// received; the code and the reply body travel along.
// The request has gone out whole: RequestWritten() is true.
class EHttpProtocolError : public EIdException {
 public:
  EHttpProtocolError(std::string statusLine, int code, std::string body);
  int ErrorCode() const { return code_; }
  const std::string& ErrorMessage() const { return body_; }

 private:
  int code_;
  std::string body_;
};

// The text for a socket error number; empty for a number it does not know.
std::string SocketErrorText(int number);
// Linux errno values and getaddrinfo() codes mapped onto those numbers.
int SocketErrorNumberFromErrno(int err);
int SocketErrorNumberFromResolver(int gaiError);

}  // namespace tarvik
