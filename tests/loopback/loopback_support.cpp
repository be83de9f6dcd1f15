// SPDX-License-Identifier: Apache-2.0
#include "tests/loopback/loopback_support.h"

#include <cstdio>
#include <exception>

#include "gateway/errors.h"

namespace tarvik::loopback {

namespace {
// MD5 of "secret", upper case, as the send command puts it in the list.
constexpr const char* kDigest = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
}  // namespace

// The last entry has no "=", so it takes the encoder's path for a bare line, while the other four
// go through the name and value path.
const TFieldList kSendFields = {
    "accName=x y",
    std::string("accPwd=") + kDigest,
    "content=\xE4\xB8\xAD",
    "aimcodes=123,456",
    "dataTypestring",
};

// A space becomes "+", a comma "%2C", and the one Chinese character three escapes, one for each
// UTF-8 byte. The closing "&" is part of the body and counts towards Content-Length.
const std::string kSendBody = std::string("accName=x+y&accPwd=") + kDigest +
                              "&content=%E4%B8%AD&aimcodes=123%2C456&dataTypestring&";

std::string ExpectedRequest(std::string_view hostPort, std::string_view body, std::string_view cookie,
                            std::string_view target) {
  std::string r = "POST " + std::string(target) + " HTTP/1.0\r\n";
  r += "Connection: keep-alive\r\n";
  r += "Content-Type: application/x-www-form-urlencoded\r\n";
  // The length counts bytes of the encoded body, so "x=1" gives 3.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Host: " + std::string(hostPort) + "\r\n";
  r += "Accept: text/html, */*\r\n";
  r += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  if (!cookie.empty()) r += "Cookie: " + std::string(cookie) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::optional<std::string> HeaderOf(std::string_view request, std::string_view name) {
  // Cutting at the blank line keeps body text from passing for a header. Without a blank line find
  // gives npos, and the whole request is searched.
  std::string_view head = request.substr(0, request.find("\r\n\r\n"));
  // The leading line break ties the match to the start of a line, so "Connection" does not match
  // inside "Proxy-Connection". The comparison is case-sensitive.
  std::string key = "\r\n" + std::string(name) + ": ";
  std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  // The last header has no line break after it, because the cut above removed it; its value then
  // runs to the end of the head.
  std::size_t end = head.find("\r\n", start);
  return std::string(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string Escaped(std::string_view bytes, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    // Where char is signed, 0xE4 would be negative and print as FFFFFFE4, so the byte is made
    // unsigned first.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The limit counts input bytes, not output characters: 200 bytes at the default limit show the
  // first 160, then "...(200 bytes)".
  if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

void PrintTo(const TOutcome& o, std::ostream* os) {
  switch (o.Kind) {
    case TOutcome::TKind::Body:
      *os << "Body(\"" << Escaped(o.Text) << "\"";
      if (!o.CutShort.empty()) *os << ", \"" << o.CutShort << "\"";
      *os << ")";
      break;
    case TOutcome::TKind::Failure:
      *os << "Fail(\"" << Escaped(o.Text) << "\")";
      break;
    case TOutcome::TKind::Status:
      *os << "Status(\"" << Escaped(o.Text) << "\", " << o.Code << ", \"" << Escaped(o.ErrorBody) << "\")";
      break;
    case TOutcome::TKind::Unexpected:
      *os << "Unexpected(\"" << Escaped(o.Text) << "\")";
      break;
  }
}

std::string LengthCutShort(std::uint64_t arrived, std::uint64_t announced, bool tlsCut) {
  return "Reply cut short: " + std::to_string(arrived) + " of " + std::to_string(announced) + " bytes arrived" +
         (tlsCut ? " (the TLS stream ended without close_notify)" : "");
}

TOutcome Post(TIdHTTP& http, std::string_view url, const TFieldList& fields, bool* requestWritten) {
  bool written = false;
  // Pointing a null argument at the local flag lets the code below write through the pointer
  // without further checks.
  if (requestWritten == nullptr) requestWritten = &written;
  *requestWritten = true;
  try {
    TOutcome body = TOutcome::Body(http.PostForm(url, fields));
    // A short body is a normal return, not an exception, so the shortfall has to be fetched from
    // the client after the call.
    if (http.ReplyCutShort()) body.CutShort = http.ReplyCutShort()->Message();
    return body;
  } catch (const EHttpProtocolError& e) {
    *requestWritten = e.RequestWritten();
    // The status line, code and body are kept apart here; the handler below would keep the message
    // alone.
    return TOutcome::Status(e.what(), e.ErrorCode(), e.ErrorMessage());
  } catch (const EIdException& e) {
    *requestWritten = e.RequestWritten();
    return TOutcome::Fail(e.what());
  } catch (const std::exception& e) {
    // No factory function makes this kind, so it equals no outcome built by one, and the test
    // fails with the message printed. The written flag stays true.
    return {TOutcome::TKind::Unexpected, e.what(), 0, {}, {}};
  }
}

}  // namespace tarvik::loopback
