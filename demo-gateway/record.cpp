// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvik::demo {

// Builds the one-line record of an accepted message from a time stamp, the recipients and the
// escaped text. FormatRecord joins the parts and expects the stamp from its caller, who can get it
// from IsoLocalTime.
std::string IsoLocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // Real offsets lie within a day; the bound keeps the text short.
  const long offset = local.tm_gmtoff;
  // An offset of -12600 seconds gives 210 minutes, printed as "-03:30"; the sign is chosen apart.
  const int minutes = static_cast<int>(std::labs(offset) / 60 % (24 * 60));
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(stamp) + zone;
}

std::string EscapeForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: some terminals act on these as controls.
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string FormatRecord(std::string_view isoTime, std::string_view recipients, std::string_view text) {
  std::string line;
  line.reserve(isoTime.size() + recipients.size() + text.size() + 3);
  // Only the text is escaped. Recipients must arrive without tabs or line breaks, which
  // IsValidRecipientList ensures by allowing just digits, "+" and commas.
  line.append(isoTime).append("\t").append(recipients).append("\t").append(EscapeForLine(text));
  line.push_back('\n');
  return line;
}

}  // namespace tarvik::demo
