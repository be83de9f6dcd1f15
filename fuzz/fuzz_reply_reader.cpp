// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the reply reader as the gateway's reply.
//
// Input layout: byte 0 chooses the piece size of the byte source, byte 1 the
// request host and clock (bit 0x10: no cookie store, bit 0x20: the request
// path, bit 0x40: a body limit of 16 bytes), the rest is the reply.  Every input must either
// give a reply or raise one of the client's own failures (EIdException and
// its subclasses); any other exception escapes and counts as a finding.
//
// Beyond "no crash", the reply is read twice, in the chosen pieces and
// whole, and both readings must agree on everything: a reader whose outcome
// depends on how the bytes were split by the network is broken.  Memory
// sources never wait, so the 2000 ms limit for a failed reply's body never
// runs out here.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "gateway/byte_source.h"
#include "gateway/cookies.h"
#include "gateway/errors.h"
#include "gateway/reply_reader.h"

namespace {

using namespace tarvik;

struct TOutcome {
  std::string Failure;  // exception type and message; empty on success
  int ErrorCode = 0;
  std::string ErrorBody;
  std::optional<TReply> Reply;
  bool KeepAlive = false;
  std::vector<std::string> SetCookies;
  std::string CookieHeader;
  std::size_t CookieCount = 0;
};

std::size_t PieceSize(std::uint8_t b) {
  if (b == 0) return 0;          // all at once
  if (b <= 16) return b;         // byte-sized pieces: every split point
  return std::size_t(b) * 61;    // larger, odd pieces across buffer edges
}

const char* Host(std::uint8_t b) {
  static const char* const kHosts[] = {"127.0.0.1", "gw.example.com", "example.com", "sms.example.cn"};
  return kHosts[b & 3];
}

TUnixTime Now(std::uint8_t b) {
  static const TUnixTime kTimes[] = {0, 1700000000, 4102444800, -1};
  return kTimes[(b >> 2) & 3];
}

TOutcome Read(const std::string& reply, std::size_t pieceSize, std::uint8_t flags) {
  TOutcome out;
  TCookieStore cookies;
  const std::string host = Host(flags);
  const std::string path = (flags & 0x20) ? "/" : "/sdk/send";
  TReplyLimits limits;
  if (flags & 0x40) limits.MaxBodyBytes = 16;

  TMemoryByteSource source(reply, pieceSize);
  TReplyEffects effects;
  effects.KeepAlive = true;
  try {
    out.Reply = ReadReply(source, limits, &effects);
  } catch (const EHttpProtocolError& e) {
    out.Failure = std::string(typeid(e).name()) + ": " + e.what();
    out.ErrorCode = e.ErrorCode();
    out.ErrorBody = e.ErrorMessage();
    // The status line is the message; it cannot be longer than a line.
    FUZZ_CHECK(std::string(e.what()).size() <= kMaxLineLength);
    FUZZ_CHECK(e.ErrorMessage().size() <= reply.size());
    FUZZ_CHECK(e.ErrorMessage().size() <= limits.MaxBodyBytes);
  } catch (const EIdException& e) {
    out.Failure = std::string(typeid(e).name()) + ": " + e.what();
  }
  FUZZ_CHECK(source.Consumed() <= reply.size());
  out.KeepAlive = effects.KeepAlive;
  // What the client does with the values: store them (unless the flags
  // leave the store out).
  std::size_t setCookieBytes = 0;
  for (const std::string& value : effects.SetCookies) {
    setCookieBytes += value.size();
    if (!(flags & 0x10)) cookies.Store(value, host, path, Now(flags));
  }
  FUZZ_CHECK(setCookieBytes <= source.Consumed());

  if (out.Reply) {
    const TReply& r = *out.Reply;
    FUZZ_CHECK(r.StatusCode >= 200 && r.StatusCode <= 299);
    FUZZ_CHECK(r.StatusLine.size() <= kMaxLineLength);
    FUZZ_CHECK(r.Body.size() <= reply.size());
    FUZZ_CHECK(r.Body.size() <= limits.MaxBodyBytes);
    FUZZ_CHECK(r.StatusCode == ParseStatusCode(r.StatusLine));
    const TBodyFraming framing = DecideFraming(r.Headers);
    if (r.StatusCode == 204) FUZZ_CHECK(r.Body.empty() && !r.CutShort);
    if (r.StatusCode == 204) {
      // Nothing read past the head.
    } else if (framing.Kind == TFramingKind::ContentLength) {
      FUZZ_CHECK(r.Body.size() <= framing.Length);
      // Short of its length exactly when told so, with the sizes as they are.
      FUZZ_CHECK(r.CutShort.has_value() == (r.Body.size() < framing.Length));
      if (r.CutShort) {
        FUZZ_CHECK(r.CutShort->Kind == TCutShort::TKind::LengthShort);
        FUZZ_CHECK(r.CutShort->Arrived == r.Body.size() && r.CutShort->Announced == framing.Length);
      }
    } else if (r.CutShort) {
      FUZZ_CHECK(framing.Kind == TFramingKind::Chunked && r.CutShort->Kind == TCutShort::TKind::ChunkSizeNotHex);
      FUZZ_CHECK(r.CutShort->Arrived == r.Body.size());
    }
    if (framing.Kind == TFramingKind::Empty) FUZZ_CHECK(r.Body.empty());
    const std::optional<std::string> location = r.Headers.Value("Location");
    FUZZ_CHECK(!location || location->empty());
  }

  out.SetCookies = std::move(effects.SetCookies);
  out.CookieHeader = cookies.HeaderFor(host, "/sdk/");
  out.CookieCount = cookies.Cookies().size();
  for (const TCookie& c : cookies.Cookies()) {
    FUZZ_CHECK(DomainCovers(c.Domain, host));
    FUZZ_CHECK(c.Domain.empty() || c.Domain.front() != '.');
  }
  return out;
}

bool SameReply(const std::optional<TReply>& a, const std::optional<TReply>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->StatusLine == b->StatusLine && a->StatusCode == b->StatusCode && a->Body == b->Body &&
         a->CutShort == b->CutShort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pieceSize = PieceSize(data[0]);
  const std::uint8_t flags = data[1];
  const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);

  const TOutcome inPieces = Read(reply, pieceSize, flags);
  if (pieceSize == 0) return 0;
  const TOutcome whole = Read(reply, 0, flags);
  if (inPieces.Failure != whole.Failure) {
    std::fprintf(stderr, "in pieces of %zu: '%s'\nwhole: '%s'\n", pieceSize, inPieces.Failure.c_str(),
                 whole.Failure.c_str());
  }
  FUZZ_CHECK(inPieces.Failure == whole.Failure);
  FUZZ_CHECK(inPieces.ErrorCode == whole.ErrorCode);
  FUZZ_CHECK(inPieces.ErrorBody == whole.ErrorBody);
  FUZZ_CHECK(SameReply(inPieces.Reply, whole.Reply));
  FUZZ_CHECK(inPieces.KeepAlive == whole.KeepAlive);
  FUZZ_CHECK(inPieces.SetCookies == whole.SetCookies);
  FUZZ_CHECK(inPieces.CookieHeader == whole.CookieHeader);
  FUZZ_CHECK(inPieces.CookieCount == whole.CookieCount);
  return 0;
}
