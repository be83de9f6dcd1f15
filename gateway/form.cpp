#include "gateway/form.h"

namespace tarvik {

namespace {

bool StaysAsIs(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string EncodeFormValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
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
  return out;
}

// Built as the two-step text operation it is defined as (join with CR LF,
// then CR LF -> "&" for two or more lines, then trim) rather than as a
// direct join, because the steps interact: a value's CR LF is already
// percent-encoded, but a bare line may hold its own CR LF, which becomes
// "&" too, and the trim takes leading and trailing control bytes of bare
// lines with it.
std::string EncodeFormBody(const TFieldList& fields) {
  std::string joined;
  for (const std::string& line : fields) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 == line.size()) {
      joined += line;
    } else {
      joined.append(line, 0, eq + 1);
      joined += EncodeFormValue(std::string_view(line).substr(eq + 1));
    }
    joined += "\r\n";
  }

  std::string body;
  if (fields.size() >= 2) {
    body.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
      if (joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n') {
        body += '&';
        ++i;
      } else {
        body += joined[i];
      }
    }
  } else {
    body = std::move(joined);
  }

  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && static_cast<unsigned char>(body[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(body[end - 1]) <= 0x20) --end;
  return body.substr(begin, end - begin);
}

}  // namespace tarvik
