// One blocking IPv4 TCP connection on a POSIX socket.
//
// Strategy: as few system calls per exchange as the wire behaviour allows.
// A read without a time limit is a bare recv(); a read with one relies on
// SO_RCVTIMEO, set only when the limit changes (once per failed reply), not
// on a poll() before every recv().  Writes pass MSG_NOSIGNAL, so a peer
// that has gone away gives an error, never SIGPIPE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/byte_source.h"

namespace tarvik {

class TTcpConnection : public TByteSource {
 public:
  // Resolves `host` (an IPv4 literal directly, otherwise through the
  // resolver, IPv4 only) and connects, trying each address in turn.  No
  // time limit of its own.  Throws ESocketError (phase Resolve or Connect).
  TTcpConnection(const std::string& host, int port);
  ~TTcpConnection() override;
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Writes all of `bytes` (looping on short writes).  `more`: further bytes
  // follow at once, so the kernel may hold these back to send them in the
  // same segment (MSG_MORE).  Throws ESocketError (phase Send).
  void Write(std::string_view bytes, bool more);

  // TByteSource.  Throws ESocketError (phase Receive) or EReadTimeout.
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();

 private:
  void SetReceiveTimeout(int timeoutMs);

  int fd_ = -1;
  int receiveTimeoutMs_ = -1;  // what SO_RCVTIMEO is set to; -1: none
};

}  // namespace tarvik
