// SPDX-License-Identifier: Apache-2.0
// Buffered reading of reply lines and body bytes from a TByteSource.
//
// Strategy: one buffer per exchange, refilled by one Read call at a time,
// so a reply costs a few large reads and never one call per byte.  Lines
// are checked against kMaxLineLength while they are collected, so a peer
// that never sends LF cannot make a line grow past the limit.  A close by
// the peer is remembered (PeerClosed) rather than thrown: what a close
// means depends on where in the reply it happens, and the reply reader
// decides that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/byte_source.h"
#include "gateway/reply_body.h"

namespace tarvik {

// Longest reply line (status, header or chunk size) accepted, in bytes
// before its LF; a CR before the LF counts.
inline constexpr std::size_t kMaxLineLength = 16384;

class TLineReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit TLineReader(TByteSource& source);

  // Reads the bytes up to the next LF into `line`, without the LF and a CR
  // directly before it.  False when the peer closed first; `line` then holds
  // the bytes of the unfinished line.  Throws EMaxLineLengthExceeded for
  // more than kMaxLineLength bytes before the LF.
  bool ReadLine(std::string& line, int timeoutMs);

  // Appends up to `count` bytes to `out`; fewer only when the peer closed.
  // Returns how many were appended.  `out` grows with the bytes that really
  // arrive, never with the announced count, and throws at its limit.
  std::uint64_t ReadBytes(TReplyBody& out, std::uint64_t count, int timeoutMs);

  // Appends everything up to the peer's close.
  void ReadUntilClose(TReplyBody& out, int timeoutMs);

  bool PeerClosed() const { return closed_; }
  // After PeerClosed: whether the stream ended properly rather than being
  // cut off (see TByteSource::EndedCleanly).
  bool EndedCleanly() const { return source_.EndedCleanly(); }
  // Bytes handed out so far as lines (their line ends included, and the
  // bytes of a line cut off by a close) or as body bytes.
  std::uint64_t Consumed() const { return consumed_; }

 private:
  // Refills the empty buffer; false (and PeerClosed) when the peer closed.
  bool Fill(int timeoutMs);

  TByteSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool closed_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace tarvik
