#include "gateway/form.h"

namespace tarvik {

namespace {

bool StaysAsIs(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::size_t EncodedSize(std::string_view value) {
  std::size_t n = 0;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    n += StaysAsIs(c) || c == ' ' ? 1 : 3;
  }
  return n;
}

void AppendEncoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysAsIs(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Where a line's value starts, or npos when the line goes out as it is (no
// "=", or nothing after it).
std::size_t ValueStart(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos || eq + 1 == line.size() ? std::string_view::npos : eq + 1;
}

}  // namespace

std::string EncodeFormValue(std::string_view value) {
  std::string out;
  out.reserve(EncodedSize(value));
  AppendEncoded(out, value);
  return out;
}

// Built as the two-step text operation it is defined as (join with CR LF,
// then CR LF -> "&" for two or more lines, then trim) rather than as a
// direct join, because the steps interact: a value's CR LF is already
// percent-encoded, but a bare line may hold its own CR LF, which becomes
// "&" too, and the trim takes leading and trailing control bytes of bare
// lines with it.  All three steps work in one buffer of the exact joined
// size, since the body holds the password's digest: no step leaves a copy
// of it behind in freed memory, and the caller can wipe the one there is.
std::string EncodeFormBody(const TFieldList& fields) {
  std::size_t size = 0;
  for (const std::string& line : fields) {
    const std::size_t value = ValueStart(line);
    size += value == std::string_view::npos ? line.size()
                                            : value + EncodedSize(std::string_view(line).substr(value));
    size += 2;
  }
  std::string body;
  body.reserve(size);
  for (const std::string& line : fields) {
    const std::size_t value = ValueStart(line);
    if (value == std::string_view::npos) {
      body += line;
    } else {
      body.append(line, 0, value);
      AppendEncoded(body, std::string_view(line).substr(value));
    }
    body += "\r\n";
  }

  if (fields.size() >= 2) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < body.size(); ++i, ++w) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
        body[w] = '&';
        ++i;
      } else {
        body[w] = body[i];
      }
    }
    body.resize(w);
  }

  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && static_cast<unsigned char>(body[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(body[end - 1]) <= 0x20) --end;
  body.resize(end);
  body.erase(0, begin);
  return body;
}

}  // namespace tarvik
