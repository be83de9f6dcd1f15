// SPDX-License-Identifier: Apache-2.0
// The send command's logic, apart from any window: trimming, the field
// list, decoding the gateway's reply and the reply-log line.  Text comes in
// and goes out as UTF-8.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "send/codepage.h"
#include "gateway/endpoint.h"
#include "gateway/form.h"

namespace tarvik {

inline constexpr std::string_view kReplyPrefix = "错误代码：";
inline constexpr std::string_view kDataTypeLine = "dataTypestring";
inline constexpr std::string_view kSendPath = "/sdk/send";

// Removes every character up to U+0020 from both ends (bytes <= 0x20; bytes
// from 0x80 up, so every non-ASCII character, stay).
std::string_view TrimControls(std::string_view text);

// The lines of the field list, one function each, so that a window can read
// each control as its line is built.  Inputs are UTF-8 as typed.  The
// account name, the password and the recipients must convert to the code
// page whole: ECodePageLacks otherwise (the message travels as UTF-8).
std::string AccNameLine(std::string_view userName, const TCodePage& cp);  // trimmed, code page
std::string AccPwdLine(std::string_view password, const TCodePage& cp);   // untrimmed, MD5 upper hex
std::string ContentLine(std::string_view message);  // trimmed, UTF-8, line breaks as CR LF
std::string ContentLine(std::string&& message);     // the same, built in the message's buffer
// The same for a message already known to be valid UTF-8 (utf8::IsValid):
// a large message is not checked twice.
std::string ContentLineOfValidUtf8(std::string&& message);
std::string AimcodesLine(std::string_view tel, const TCodePage& cp);      // trimmed, code page
// Throws ECodePageLacks unless the account name (trimmed) and the password
// convert to the code page whole; nothing of them is kept.
void RequireWholeInCodePage(std::string_view userName, std::string_view password, const TCodePage& cp);

// One send's inputs, UTF-8 as typed.
struct TSendInput {
  std::string UserName;
  std::string Password;
  std::string Tel;
  std::string Message;
  // The message has been checked to be valid UTF-8 (utf8::IsValid), so that
  // a large one is not checked twice.
  bool MessageIsUtf8 = false;
};

// Which input is missing, if any: the recipients or the message empty
// after trimming (the recipients are tested first).  Then nothing is to be
// sent.
enum class TMissingInput { None, Recipient, Message };
TMissingInput MissingInput(std::string_view tel, std::string_view message);

// The five lines (FieldLines in send/sender.h), or nullopt when an input
// is missing.
std::optional<TFieldList> BuildFieldList(const TSendInput& input, const TCodePage& cp);

// The reply body as text: UTF-8 decoded with every malformed sequence
// replaced by U+FFFD; the text ends at the first NUL.
std::string DecodeReply(std::string_view body);

// Whether a reply body is the gateway's success reply: its decoded text,
// trimmed, equals `successReply` (itself trimmed).
bool IsSuccessReply(std::string_view body, std::string_view successReply);

// "错误代码：" followed by the decoded reply.
std::string ReplyLogLine(std::string_view body);

// ReplyLogLine(body) handed to `piece` in consecutive parts of about
// `pieceBytes`, for a caller that writes a large reply out without a
// second copy of it.  Parts end between characters, never between a CR and
// the LF after it, so that a part can be escaped or converted on its own.
void ForEachReplyLogPiece(std::string_view body, const std::function<void(std::string_view)>& piece,
                          std::size_t pieceBytes = 64 * 1024);

// Whether a new line goes straight at the end of a log whose text (or its
// last character) is `log`: it is empty or ends with a line break (CR or
// LF).  Otherwise a line break must come first.
bool LogAtLineStart(std::string_view log);

// What to append to a log whose text is `log` so that `line` (up to its
// first NUL) becomes its last line: line + lineBreak when LogAtLineStart,
// else lineBreak + line.
std::string LogAppendText(std::string_view log, std::string_view line,
                          std::string_view lineBreak = "\r\n");

// The send endpoint for a gateway address: "host[:port]", "[ipv6][:port]",
// either behind "http://" or "https://", with the path "/sdk/send" or "/"
// or none.  The port defaults to 80, or 443 for https; the path is always
// "/sdk/send".  Throws std::invalid_argument for an address that is not of
// that form, or names another scheme, its message saying what is wrong.
TEndpoint ParseGatewayAddress(std::string_view address);
// The endpoint as a URL: "http[s]://host[:port]/sdk/send".
std::string SendEndpoint(const TEndpoint& endpoint);
// What the options and settings call the gateway.
using TGatewayAddress = TEndpoint;

// A copy of traced HTTP bytes with the secrets covered by "********": the
// value of accPwd= in a form body, and the values of Cookie, Set-Cookie,
// Set-Cookie2 and Proxy-Authorization header lines.
std::string MaskTrace(std::string_view httpBytes);

}  // namespace tarvik
