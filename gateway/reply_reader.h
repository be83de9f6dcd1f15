// SPDX-License-Identifier: Apache-2.0
// Reading an HTTP reply from a byte source: status line, header blocks
// (100 replies skipped), status evaluation and body framing.  No sockets,
// no locks and no cookie store here: TIdHTTP feeds it a connection and
// stores the cookies it returns, tests and fuzzers feed it bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/byte_source.h"
#include "gateway/line_reader.h"
#include "gateway/reply_limits.h"

namespace tarvik {


class THeaderList {
 public:
  // A header line "Name: value" (or a continuation line that starts with a
  // space or tab, which extends the previous header).
  void AddLine(std::string_view line);
  // First occurrence, continuation pieces trimmed and joined by one space.
  std::optional<std::string> Value(std::string_view name) const;
  // Every occurrence, for Set-Cookie and Set-Cookie2.
  std::vector<std::string> Values(std::string_view name) const;
  bool Empty() const { return entries_.empty(); }

 private:
  struct TEntry {
    std::string Name;
    std::vector<std::string> Pieces;
  };
  std::vector<TEntry> entries_;
};

// The code after the first space, trimmed, up to the next space; -1 when it
// is not a decimal number.
int ParseStatusCode(std::string_view statusLine);

enum class TFramingKind { ContentLength, Chunked, UntilClose, Empty };
struct TBodyFraming {
  TFramingKind Kind;
  std::uint64_t Length = 0;  // for ContentLength
};
TBodyFraming DecideFraming(const THeaderList& headers);

// A chunk-size line's size: the hexadecimal digits before any chunk
// extension (";name=value", after optional blanks) or a space; nullopt when
// there are none, or anything else, or the size does not fit 64 bits.
std::optional<std::uint64_t> ParseChunkSize(std::string_view line);

// How the body of a 2xx reply fell short of what its framing announced.
// The reply returned holds what arrived (TIdHTTP's StrictFraming turns it
// into a failure instead).
struct TCutShort {
  enum class TKind {
    LengthShort,      // the peer closed before Content-Length bytes arrived
    ChunkSizeNotHex,  // a chunk-size line that is not a hexadecimal number,
                      // read as the last chunk
  };
  TKind Kind = TKind::LengthShort;
  std::uint64_t Arrived = 0;    // body bytes that arrived
  std::uint64_t Announced = 0;  // LengthShort: the Content-Length
  bool StreamCut = false;       // LengthShort: TLS ended without close_notify
  // "Reply cut short: 1 of 10 bytes arrived", and so on.
  std::string Message() const;
  bool operator==(const TCutShort&) const = default;
};

// What the caller decides for the reader: the body's limit and the wait
// limit per read while a failed reply's body is read.
struct TReplyLimits {
  // Largest body accepted, in bytes received (chunk data for a chunked
  // body), for a failed reply's body too.
  std::uint64_t MaxBodyBytes = kDefaultMaxBodyBytes;
  int FailedBodyTimeoutMs = kFailedBodyTimeoutMs;
};

struct TReply {
  std::string StatusLine;
  int StatusCode = -1;
  THeaderList Headers;  // of the last header block
  std::string Body;
  std::optional<TCutShort> CutShort;  // the body is short of its framing
};

// What the client acts on however the reading ends: filled in as the reply
// is read, so that it holds also when ReadReply throws.
struct TReplyEffects {
  // The values of every header block's Set-Cookie and then Set-Cookie2
  // headers, block after block (those of 100 replies and failed replies
  // too), for the client to store.  Set-Cookie2 after Set-Cookie, so that
  // where both name the same cookie the newer header's version wins, as
  // RFC 2965 asks.
  std::vector<std::string> SetCookies;
  // Whether the connection may stay open: the peer has not closed it and
  // the last reply's Connection or Proxy-Connection value is "keep-alive".
  bool KeepAlive = false;
};

// Reads one exchange's reply.  Returns it when the status is 2xx; throws
// EHttpProtocolError for a status failure (after reading its body with
// limits.FailedBodyTimeoutMs per wait), or the reader's own failures
// (EConnClosedGracefully, EUndefinedSituation, EMaxLineLengthExceeded,
// EReplyTooLarge) and the source's (EReadTimeout, ESocketError, ...).  A
// line over kMaxLineLength fails as such before it can count against the
// head's limits.  It holds no state and touches nothing but `source` and
// `*effects` (which may be null).
TReply ReadReply(TByteSource& source, const TReplyLimits& limits, TReplyEffects* effects);

}  // namespace tarvik
