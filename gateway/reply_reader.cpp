// SPDX-License-Identifier: Apache-2.0
// Strategy: the reply is read in the order the exchange defines - status
// line, header block (again after each 100 reply), cookies, status
// evaluation, body - from a TLineReader over any byte source, so the same
// code runs on a socket, in unit tests and under a fuzzer.  What a close by
// the peer means is decided here, at the point where it happens.  Nothing
// is stored here: the cookies that header blocks set and whether the
// connection may stay open go back to the caller in TReplyEffects.
#include "gateway/reply_reader.h"

#include <climits>

#include "gateway/errors.h"
#include "gateway/line_reader.h"
#include "gateway/reply_body.h"
#include "base/text.h"

namespace tarvik {

namespace {

constexpr int kNoTimeLimit = -1;

std::string JoinPieces(const std::vector<std::string>& pieces) {
  std::string value;
  for (const std::string& piece : pieces) {
    const std::string_view p = text::Trim(piece);
    if (p.empty()) continue;
    if (!value.empty()) value += ' ';
    value += p;
  }
  return value;
}

bool AsksKeepAlive(const THeaderList& headers) {
  for (const char* name : {"Connection", "Proxy-Connection"}) {
    const std::optional<std::string> v = headers.Value(name);
    if (v && text::EqualsIgnoreCase(text::Trim(*v), "keep-alive")) return true;
  }
  return false;
}

// Set-Cookie before Set-Cookie2: see TReplyEffects.
void CollectSetCookies(const THeaderList& headers, std::vector<std::string>& out) {
  for (const char* name : {"Set-Cookie", "Set-Cookie2"}) {
    for (std::string& value : headers.Values(name)) out.push_back(std::move(value));
  }
}

// How reading a body ended: cut off where that fails (the caller throws
// EConnClosedGracefully), or with what arrived as the body, which may fall
// short of what the framing announced.
struct TBodyEnd {
  bool CutOff = false;
  std::optional<TCutShort> CutShort;
};

TBodyEnd ReadBody(TLineReader& reader, const TBodyFraming& framing, TReplyBody& body, int timeoutMs) {
  TBodyEnd end;
  switch (framing.Kind) {
    case TFramingKind::ContentLength: {
      body.Expect(framing.Length);
      const std::uint64_t got = reader.ReadBytes(body, framing.Length, timeoutMs);
      // Kept as the body (as it always was), and told as cut short.
      if (got < framing.Length) end.CutShort = TCutShort{TCutShort::TKind::LengthShort, got, framing.Length,
                                                         !reader.EndedCleanly()};
      return end;
    }
    case TFramingKind::UntilClose:
      // Here the close is the end of the body, so a stream that was cut off
      // (TLS without close_notify) must not pass for one.
      reader.ReadUntilClose(body, timeoutMs);
      end.CutOff = !reader.EndedCleanly();
      return end;
    case TFramingKind::Empty:
      return end;
    case TFramingKind::Chunked: {
      std::string line;
      for (;;) {
        if (!reader.ReadLine(line, timeoutMs)) return {true, {}};
        std::optional<std::uint64_t> size = ParseChunkSize(line);
        if (!size) {
          // Kept as it always was: read as the last chunk.  The body is
          // what came before it, and told as cut short.
          end.CutShort = TCutShort{TCutShort::TKind::ChunkSizeNotHex, body.Size(), 0, false};
          size = 0;
        }
        if (*size == 0) {
          end.CutOff = !reader.ReadLine(line, timeoutMs);
          return end;
        }
        if (reader.ReadBytes(body, *size, timeoutMs) < *size) return {true, {}};
        if (!reader.ReadLine(line, timeoutMs)) return {true, {}};
      }
    }
  }
  return end;
}

}  // namespace

void THeaderList::AddLine(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !entries_.empty()) {
    entries_.back().Pieces.emplace_back(line);
    return;
  }
  const std::size_t colon = line.find(':');
  TEntry entry;
  entry.Name = text::Trim(line.substr(0, colon));
  entry.Pieces.emplace_back(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
  entries_.push_back(std::move(entry));
}

std::optional<std::string> THeaderList::Value(std::string_view name) const {
  for (const TEntry& e : entries_) {
    if (text::EqualsIgnoreCase(e.Name, name)) return JoinPieces(e.Pieces);
  }
  return std::nullopt;
}

std::vector<std::string> THeaderList::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const TEntry& e : entries_) {
    if (text::EqualsIgnoreCase(e.Name, name)) values.push_back(JoinPieces(e.Pieces));
  }
  return values;
}

std::optional<std::uint64_t> ParseChunkSize(std::string_view line) {
  const std::string_view digits = line.substr(0, line.find_first_of(" \t;"));
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string TCutShort::Message() const {
  std::string m = "Reply cut short: ";
  if (Kind == TKind::LengthShort) {
    m += std::to_string(Arrived) + " of " + std::to_string(Announced) + " bytes arrived";
    if (StreamCut) m += " (the TLS stream ended without close_notify)";
  } else {
    m += std::to_string(Arrived) + " bytes arrived, then a chunk size that is not a hexadecimal number";
  }
  return m;
}

int ParseStatusCode(std::string_view statusLine) {
  const std::size_t space = statusLine.find(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view code = text::Trim(statusLine.substr(space + 1));
  code = code.substr(0, code.find(' '));
  const std::optional<std::uint64_t> v = text::ParseDecimal(code);
  if (!v || *v > static_cast<std::uint64_t>(INT_MAX)) return -1;
  return static_cast<int>(*v);
}

TBodyFraming DecideFraming(const THeaderList& headers) {
  const std::optional<std::string> length = headers.Value("Content-Length");
  std::optional<std::uint64_t> n;
  if (length) n = text::ParseDecimal(text::Trim(*length));
  // Kept on purpose: a valid Content-Length wins over chunked (RFC 9112 says the reverse).
  if (n && *n > 0) return {TFramingKind::ContentLength, *n};
  const std::optional<std::string> te = headers.Value("Transfer-Encoding");
  // Kept on purpose: a case-sensitive substring, so "Chunked" is not chunked.
  if (te && te->find("chunked") != std::string::npos) return {TFramingKind::Chunked};
  if (!n) return {TFramingKind::UntilClose};
  return {TFramingKind::Empty};
}

TReply ReadReply(TByteSource& source, const TReplyLimits& limits, TReplyEffects* effects) {
  TReplyEffects ignored;
  if (effects == nullptr) effects = &ignored;
  effects->KeepAlive = false;

  TLineReader reader(source);
  TReply reply;
  bool headerCutOff = false;
  std::string line;
  // Every byte read so far belongs to the head.  Complete lines count: a
  // line cut off by a close is dropped (and cannot be longer than a line).
  std::size_t headerLines = 0;
  const auto checkHead = [&reader] {
    if (reader.Consumed() > kMaxHeadBytes) throw EReplyTooLarge();
  };
  for (;;) {
    if (!reader.ReadLine(reply.StatusLine, kNoTimeLimit)) throw EConnClosedGracefully();
    checkHead();
    reply.StatusCode = ParseStatusCode(reply.StatusLine);
    reply.Headers = THeaderList();
    headerCutOff = false;
    for (;;) {
      if (!reader.ReadLine(line, kNoTimeLimit)) {
        // Cut off while the first header line was being read: there is no
        // header block at all.  Later, the block simply ends here; the
        // partial line is dropped.
        if (reply.Headers.Empty()) throw EConnClosedGracefully();
        headerCutOff = true;
        break;
      }
      checkHead();
      if (line.empty()) break;
      if (++headerLines > kMaxHeaderLines) throw EReplyTooLarge();
      reply.Headers.AddLine(line);
    }
    CollectSetCookies(reply.Headers, effects->SetCookies);
    if (reply.StatusCode != 100) break;
  }

  const int code = reply.StatusCode;
  const std::optional<std::string> location = reply.Headers.Value("Location");
  const bool statusFailure = (location && !location->empty()) || code < 200 || code > 299;

  if (!statusFailure) {
    if (headerCutOff) throw EUndefinedSituation();
    if (code != 204) {
      TReplyBody body(limits.MaxBodyBytes);
      TBodyEnd end = ReadBody(reader, DecideFraming(reply.Headers), body, kNoTimeLimit);
      if (end.CutOff) throw EConnClosedGracefully();
      reply.Body = body.Take();
      reply.CutShort = std::move(end.CutShort);
    }
    effects->KeepAlive = !reader.PeerClosed() && AsksKeepAlive(reply.Headers);
    return reply;
  }

  // The body of a failed reply is only informative: a gateway that stops
  // sending it must not hold the caller, hence the limit per wait.  A header
  // block cut off by a close leaves no body to read.  A chunked body cut off
  // by a close fails as it does for any other reply.
  TReplyBody body(limits.MaxBodyBytes);
  if (!headerCutOff && ReadBody(reader, DecideFraming(reply.Headers), body, limits.FailedBodyTimeoutMs).CutOff) {
    throw EConnClosedGracefully();
  }
  effects->KeepAlive = !reader.PeerClosed() && AsksKeepAlive(reply.Headers);
  throw EHttpProtocolError(reply.StatusLine, code, body.Take());
}

}  // namespace tarvik
