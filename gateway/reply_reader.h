// SPDX-License-Identifier: Apache-2.0
// Reading an HTTP reply from a byte source: status line, header blocks
// (100 replies skipped), status evaluation and body framing.  No sockets
// here; TIdHTTP feeds it a connection, tests and fuzzers feed it bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/byte_source.h"
#include "gateway/cookies.h"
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

struct TReplyContext {
  TCookieStore* Cookies = nullptr;  // may be null: cookies are then ignored
  std::string Host;                 // request host, for cookie domains
  std::string Path = "/";           // request path, for cookie default paths
  TUnixTime Now = 0;
  std::mutex* CookiesLock = nullptr;  // when set, held while cookies are stored
  // Largest body accepted, in bytes received (chunk data for a chunked
  // body), for a failed reply's body too.
  std::uint64_t MaxBodyBytes = kDefaultMaxBodyBytes;
};

struct TReply {
  std::string StatusLine;
  int StatusCode = -1;
  THeaderList Headers;  // of the last header block
  std::string Body;
};

// Reads one exchange's reply.  Returns it when the status is 2xx; throws
// EHttpProtocolError for a status failure (after reading its body with the
// 2000 ms limit per wait), or the reader's own failures (EConnClosedGracefully,
// EUndefinedSituation, EMaxLineLengthExceeded, EReplyTooLarge, EReadTimeout,
// ESocketError).  A line over kMaxLineLength fails as such before it can
// count against the head's limits.
// *keepAlive is set, on every way out, to whether the connection may stay
// open: the peer has not closed it and the last reply's Connection or
// Proxy-Connection value is "keep-alive".
TReply ReadReply(TByteSource& source, const TReplyContext& context, bool* keepAlive);

}  // namespace tarvik
