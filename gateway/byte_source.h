// SPDX-License-Identifier: Apache-2.0
// Where reply bytes come from.  The reply reader knows nothing of sockets:
// a connection, a test or a fuzzer hands it bytes through this interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  // Reads at most `capacity` bytes into `buffer` and returns how many; 0
  // means the peer has closed the connection.  timeoutMs < 0 waits without
  // a limit; when a limit runs out before a byte arrives, throws
  // EReadTimeout.  Socket failures throw ESocketError.
  virtual std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) = 0;
  // After Read returned 0: whether the peer ended the stream as its
  // protocol defines an end (TLS: close_notify), rather than the stream
  // being cut off.  Only a reply read to the close depends on it; a plain
  // TCP close is always an end.
  virtual bool EndedCleanly() const { return true; }
};

// Replays a fixed byte string in pieces of at most `step` bytes (0: all at
// once), then reports a close.  For tests and fuzzers.
class TMemoryByteSource : public TByteSource {
 public:
  explicit TMemoryByteSource(std::string bytes, std::size_t step = 0)
      : bytes_(std::move(bytes)), step_(step) {}
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override;
  std::size_t Consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace tarvik
