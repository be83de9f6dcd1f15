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

namespace tarvik {

// Longest reply line (status, header or chunk size) accepted, in bytes
// before its LF; a CR before the LF counts.
inline constexpr std::size_t kMaxLineLength = 16384;
// Wait limit per read while the body of a failed reply is read.
inline constexpr int kFailedBodyTimeoutMs = 2000;
// Limits of a reply's head, counted over all its header blocks together
// (those of 100 replies too): header lines (a continuation line counts as
// one), and bytes received from the first status line to the empty line
// that ends the last block, line ends included.
inline constexpr std::size_t kMaxHeaderLines = 256;
inline constexpr std::uint64_t kMaxHeadBytes = 64 * 1024;
// The body's limit by default, in bytes received (TIdHTTP::MaxReplyBytes).
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{1} << 20;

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
