// SPDX-License-Identifier: Apache-2.0
// What the loopback tests share: the send command's field list and its
// expected wire form, the outcome of one PostForm as a comparable value,
// and a look into recorded requests.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "gateway/form.h"
#include "gateway/idhttp.h"

namespace tarvik::loopback {

// The five lines the send command builds: a name with a space, a digest,
// one Chinese character in UTF-8, two recipients and the constant line.
extern const TFieldList kSendFields;
// kSendFields as the form body on the wire.
extern const std::string kSendBody;

// The exact request for `body` to "127.0.0.1:PORT" (`hostPort`), with a
// Cookie line when `cookie` is not empty.
std::string ExpectedRequest(std::string_view hostPort, std::string_view body,
                            std::string_view cookie = "", std::string_view target = "/sdk/send");

// The value of the first header line `name` ("Cookie") in a recorded
// request's head; nullopt when there is none.
std::optional<std::string> HeaderOf(std::string_view request, std::string_view name);

// How one PostForm ended: the body, a failure's message, or a status
// failure with its status line, code and body.
struct TOutcome {
  enum class TKind { Body, Failure, Status, Unexpected };
  TKind Kind = TKind::Body;
  std::string Text;  // body, message or status line
  int Code = 0;
  std::string ErrorBody;
  // Body: how it fell short of its framing (TCutShort's message), if it did.
  std::string CutShort;

  static TOutcome Body(std::string body, std::string cutShort = "") {
    return {TKind::Body, std::move(body), 0, {}, std::move(cutShort)};
  }
  static TOutcome Fail(std::string message) { return {TKind::Failure, std::move(message), 0, {}, {}}; }
  static TOutcome Status(std::string line, int code, std::string body) {
    return {TKind::Status, std::move(line), code, std::move(body), {}};
  }
  friend bool operator==(const TOutcome&, const TOutcome&) = default;
};
void PrintTo(const TOutcome& outcome, std::ostream* os);

// Runs PostForm and catches whatever it throws.  requestWritten, when
// given: whether any request byte went out (a failure's RequestWritten();
// true after a reply).
TOutcome Post(TIdHTTP& http, std::string_view url, const TFieldList& fields = kSendFields,
              bool* requestWritten = nullptr);

// Bytes shown readably: control bytes and bytes from 0x80 up as \xNN, at
// most `max` of them.
std::string Escaped(std::string_view bytes, std::size_t max = 160);

// Common messages.
inline constexpr const char* kClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* kUndefinedSituation = "Undefined situation";
inline constexpr const char* kMaxLine = "Max line length exceeded.";
inline constexpr const char* kReadTimeout = "Read Timeout";
inline constexpr const char* kReplyTooLarge = "Reply too large";
inline constexpr const char* kReset = "Socket Error # 10054\r\nConnection reset by peer.";
// "Reply cut short: N of M bytes arrived", with the TLS note when `tlsCut`.
std::string LengthCutShort(std::uint64_t arrived, std::uint64_t announced, bool tlsCut = false);

}  // namespace tarvik::loopback
