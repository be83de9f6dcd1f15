// SPDX-License-Identifier: Apache-2.0
#include "send/send_core.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "send/sender.h"
#include "send/utf8.h"
#include "digest/md5.h"
#include "base/text.h"
#include "base/wipe.h"

namespace tarvik {
namespace {

// LF and a lone CR become CR LF; CR LF stays.  A multi-line edit hands
// over LF, the gateway expects CR LF between lines.
std::string CrLfLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Only a-f occur in a hex digest; nothing else is touched.
char UpperHexDigit(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view TrimControls(std::string_view text) { return text::Trim(text); }

std::string AccNameLine(std::string_view userName, const TCodePage& cp) {
  return "accName=" + cp.FromUtf8Whole(TrimControls(userName), "the account name");
}

void RequireWholeInCodePage(std::string_view userName, std::string_view password, const TCodePage& cp) {
  cp.FromUtf8Whole(TrimControls(userName), "the account name");
  std::string bytes = cp.FromUtf8Whole(password, "the password");
  Wipe(bytes);
}

// The password's code-page bytes and its digest are wiped as soon as the
// line is built: the line is the only copy left.
std::string AccPwdLine(std::string_view password, const TCodePage& cp) {
  constexpr std::string_view key = "accPwd=";
  std::string bytes = cp.FromUtf8Whole(password, "the password");
  std::string hex = Md5HexOfText(bytes);
  Wipe(bytes);
  std::string line;
  line.reserve(key.size() + hex.size());
  line.append(key);
  for (const char c : hex) line += UpperHexDigit(c);
  Wipe(hex);
  return line;
}

// The gateway is promised UTF-8, so a malformed sequence that slipped in
// goes out as U+FFFD rather than as stray bytes.
std::string ContentLine(std::string_view message) {
  const std::string_view trimmed = TrimControls(message);
  if (utf8::IsValid(trimmed)) return ContentLine(std::string(trimmed));
  return "content=" + CrLfLineBreaks(utf8::Sanitize(trimmed));
}

// Valid UTF-8 (the usual case) is turned into the line inside its own
// buffer, so that a large message is never held twice: trimmed, moved up
// behind "content=" and its line breaks widened to CR LF, in one pass from
// the end (every byte moves up, never down, so none is overwritten before
// it is read).
std::string ContentLine(std::string&& message) {
  if (!utf8::IsValid(message)) return ContentLine(std::string_view(message));
  return ContentLineOfValidUtf8(std::move(message));
}

std::string ContentLineOfValidUtf8(std::string&& message) {
  constexpr std::string_view kName = "content=";
  const std::string_view trimmed = TrimControls(message);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - message.data());
  const std::size_t n = trimmed.size();
  message.resize(begin + n);
  if (begin > 0) message.erase(0, begin);

  // Line breaks are found with memchr / memrchr, and the text between
  // them moves as whole runs.
  const auto isLoneCr = [&](const char* text, std::size_t i) { return i + 1 == n || text[i + 1] != '\n'; };
  const auto isLoneLf = [&](const char* text, std::size_t i) { return i == 0 || text[i - 1] != '\r'; };
  std::size_t extra = 0;  // a lone CR or LF becomes two bytes
  for (const char mark : {'\r', '\n'}) {
    const char* const text = message.data();
    for (const char* at = static_cast<const char*>(std::memchr(text, mark, n)); at;
         at = static_cast<const char*>(std::memchr(at + 1, mark, static_cast<std::size_t>(text + n - at - 1)))) {
      const auto i = static_cast<std::size_t>(at - text);
      extra += mark == '\r' ? isLoneCr(text, i) : isLoneLf(text, i);
    }
  }
  const std::size_t size = kName.size() + n + extra;
  message.resize(size);
  char* const text = message.data();
  // From the end: the next CR and LF below `end`, the run above the later
  // of them moves up to its place, then the break itself.
  std::size_t end = n, out = size;
  const auto below = [&](char mark, std::size_t limit) -> std::size_t {
    const void* at = limit ? memrchr(text, mark, limit) : nullptr;
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text) : n;
  };
  std::size_t cr = below('\r', end), lf = below('\n', end);
  while (end > 0) {
    const std::size_t mark = cr == n ? lf : lf == n ? cr : std::max(cr, lf);
    const std::size_t runStart = mark == n ? 0 : mark + 1;
    out -= end - runStart;
    std::memmove(text + out, text + runStart, end - runStart);
    if (mark == n) break;
    if (mark == lf) {
      const bool lone = isLoneLf(text, mark);
      text[--out] = '\n';
      if (lone) text[--out] = '\r';
      lf = below('\n', mark);
    } else {
      const bool lone = isLoneCr(text, mark);
      if (lone) text[--out] = '\n';
      text[--out] = '\r';
      cr = below('\r', mark);
    }
    end = mark;
  }
  std::memcpy(text, kName.data(), kName.size());
  return std::move(message);
}

std::string AimcodesLine(std::string_view tel, const TCodePage& cp) {
  return "aimcodes=" + cp.FromUtf8Whole(TrimControls(tel), "the recipients");
}


TMissingInput MissingInput(std::string_view tel, std::string_view message) {
  if (TrimControls(tel).empty()) return TMissingInput::Recipient;
  if (TrimControls(message).empty()) return TMissingInput::Message;
  return TMissingInput::None;
}

std::optional<TFieldList> BuildFieldList(const TSendInput& input, const TCodePage& cp) {
  if (MissingInput(input.Tel, input.Message) != TMissingInput::None) return std::nullopt;
  const TAccountLines account(input.UserName, input.Password, cp);
  return FieldLines(account, input.Tel, input.Message, input.MessageIsUtf8, cp);
}

namespace {

std::string_view BeforeNul(std::string_view body) { return body.substr(0, body.find('\0')); }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether a sequence of `text`, decoded from its start, begins at `pos`:
// any byte but a continuation byte begins one, and so does a continuation
// byte after three others (no sequence has more than three).
bool IsSequenceStart(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !IsContinuation(text[pos])) return true;
  return pos >= 3 && IsContinuation(text[pos - 1]) && IsContinuation(text[pos - 2]) &&
         IsContinuation(text[pos - 3]);
}

}  // namespace

std::string DecodeReply(std::string_view body) { return utf8::Sanitize(BeforeNul(body)); }

// Compared as the text is decoded, without a decoded copy.  Trimming the
// bytes first is the same as trimming the decoded text: bytes up to 0x20
// are whole characters of their own and end any malformed part.  Decoding
// never shortens a text (a malformed part of n bytes becomes three), so a
// text longer than the success text cannot match and is not decoded.
bool IsSuccessReply(std::string_view body, std::string_view successReply) {
  const std::string_view text = TrimControls(BeforeNul(body));
  const std::string_view want = TrimControls(successReply);
  if (text.size() > want.size()) return false;
  std::size_t at = 0;
  bool same = true;
  utf8::Decode(text, [&](std::string_view run) {
    same = same && want.substr(at, run.size()) == run;
    at += run.size();
  });
  return same && at == want.size();
}

std::string ReplyLogLine(std::string_view body) {
  body = BeforeNul(body);
  std::string line;
  line.reserve(kReplyPrefix.size() + body.size());
  line.append(kReplyPrefix);
  utf8::Decode(body, [&line](std::string_view run) { line.append(run); });
  return line;
}

// A part that is well-formed (the usual case, and all of a valid reply) is
// handed out as it lies in the body; only a part with malformed bytes is
// decoded into a buffer of its own.
void ForEachReplyLogPiece(std::string_view body, const std::function<void(std::string_view)>& piece,
                          std::size_t pieceBytes) {
  piece(kReplyPrefix);
  body = BeforeNul(body);
  pieceBytes = std::max<std::size_t>(pieceBytes, 1);
  std::string decoded;
  for (std::size_t start = 0; start < body.size();) {
    // The end near pieceBytes on, moved back to where a sequence begins
    // (forward when that would leave nothing), past the LF of a CR LF.
    std::size_t end = std::min(body.size(), start + pieceBytes);
    std::size_t back = end;
    while (back > start && !IsSequenceStart(body, back)) --back;
    if (back > start) {
      end = back;
    } else {
      while (!IsSequenceStart(body, end)) ++end;
    }
    if (end < body.size() && body[end - 1] == '\r' && body[end] == '\n') ++end;
    const std::string_view part = body.substr(start, end - start);
    if (utf8::IsValid(part)) {
      piece(part);
    } else {
      decoded.clear();
      utf8::Decode(part, [&decoded](std::string_view run) { decoded.append(run); });
      piece(decoded);
    }
    start = end;
  }
}

bool LogAtLineStart(std::string_view log) { return log.empty() || log.back() == '\n' || log.back() == '\r'; }

std::string LogAppendText(std::string_view log, std::string_view line,
                          std::string_view lineBreak) {
  line = line.substr(0, line.find('\0'));  // a log line ends at its first NUL
  const bool atLineStart = LogAtLineStart(log);
  std::string out;
  out.reserve(line.size() + lineBreak.size());
  if (atLineStart) {
    out.append(line);
    out.append(lineBreak);
  } else {
    out.append(lineBreak);
    out.append(line);
  }
  return out;
}

TEndpoint ParseGatewayAddress(std::string_view address) {
  const std::string_view whole = address;
  const auto bad = [whole](const std::string& why) {
    return std::invalid_argument("invalid gateway address \"" + std::string(whole) +
                                 "\": " + why);
  };
  if (address.empty()) throw bad("it is empty");
  TEndpoint result;
  if (const std::size_t scheme = whole.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = whole.substr(0, scheme);
    if (text::EqualsIgnoreCase(name, "https")) {
      result.Secure = true;
      result.Port = 443;
    } else if (!text::EqualsIgnoreCase(name, "http")) {
      throw bad("the scheme must be http:// or https://");
    }
    address.remove_prefix(scheme + 3);
  }
  // A path, after the host and port: the send path itself, or "/" alone
  // (the form in which a URL is often copied).
  if (const std::size_t slash = address.find('/'); slash != std::string_view::npos) {
    const std::string_view path = address.substr(slash);
    if (path != "/" && path != kSendPath) throw bad("the gateway address takes no path other than /sdk/send");
    address = address.substr(0, slash);
  }
  if (address.empty()) throw bad("the host is missing");

  try {
    THostAndPort hostAndPort = ParseHostAndPort(address);
    result.Host = std::move(hostAndPort.Host);
    if (hostAndPort.Port) result.Port = *hostAndPort.Port;
  } catch (const std::invalid_argument& e) {
    throw bad(e.what());
  }
  const std::size_t lastSlash = kSendPath.rfind('/');
  result.Directory = std::string(kSendPath.substr(0, lastSlash + 1));
  result.Document = std::string(kSendPath.substr(lastSlash + 1));
  return result;
}

std::string SendEndpoint(const TEndpoint& endpoint) { return endpoint.Url(); }

namespace {

constexpr std::string_view kMask = "********";

bool IsSecretHeader(std::string_view name) {
  using text::EqualsIgnoreCase;
  return EqualsIgnoreCase(name, "Cookie") || EqualsIgnoreCase(name, "Set-Cookie") ||
         EqualsIgnoreCase(name, "Set-Cookie2") || EqualsIgnoreCase(name, "Proxy-Authorization");
}

// "accPwd=" at the start of the body or after "&": its value, up to the
// next "&" or the end of the line, is covered.
std::string MaskFormLine(std::string_view line) {
  constexpr std::string_view key = "accPwd=";
  std::string out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    const std::size_t amp = std::min(line.find('&', pos), line.size());
    const std::string_view field = line.substr(pos, amp - pos);
    if (field.substr(0, key.size()) == key) {
      out.append(key);
      out.append(kMask);
    } else {
      out.append(field);
    }
    if (amp == line.size()) break;
    out += '&';
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// Line by line: a header block (after a request or status line) until its
// empty line, then body lines until the next line that starts a new reply
// ("HTTP/...", as after a 100 reply).
std::string MaskTrace(std::string_view httpBytes) {
  std::string out;
  out.reserve(httpBytes.size());
  enum class TState { StartLine, Headers, Body } state = TState::StartLine;
  bool inSecretHeader = false;

  std::size_t pos = 0;
  while (pos < httpBytes.size()) {
    std::size_t lf = httpBytes.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? httpBytes.size() : lf + 1;
    std::string_view line = httpBytes.substr(pos, next - pos);
    std::string_view ending;
    if (!line.empty() && line.back() == '\n') {
      const std::size_t cut = line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
      ending = line.substr(line.size() - cut);
      line.remove_suffix(cut);
    }
    pos = next;

    if (state == TState::Body && line.substr(0, 5) == "HTTP/") state = TState::StartLine;

    switch (state) {
      case TState::StartLine:  // also covers bytes that are a bare form body
        out.append(MaskFormLine(line));
        state = TState::Headers;
        inSecretHeader = false;
        break;
      case TState::Headers:
        if (line.empty()) {
          state = TState::Body;
        } else if (line.front() == ' ' || line.front() == '\t') {
          if (inSecretHeader) {
            out += line.front();
            out.append(kMask);
          } else {
            out.append(line);
          }
        } else {
          const std::size_t colon = line.find(':');
          inSecretHeader = colon != std::string_view::npos &&
                           IsSecretHeader(TrimControls(line.substr(0, colon)));
          if (inSecretHeader) {
            out.append(line.substr(0, colon + 1));
            out += ' ';
            out.append(kMask);
          } else {
            out.append(line);
          }
        }
        break;
      case TState::Body:
        out.append(MaskFormLine(line));
        break;
    }
    out.append(ending);
  }
  return out;
}

}  // namespace tarvik
