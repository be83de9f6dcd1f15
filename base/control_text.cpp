// SPDX-License-Identifier: Apache-2.0
#include "base/control_text.h"

#include <array>
#include <cstddef>

namespace tarvik::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, unsigned char value) {
  out += prefix;
  out += kHex[value >> 4];
  out += kHex[value & 0x0F];
}

// Whether the byte may need more than a copy: a C0 control, DEL, the
// backslash, or 0xC2 (the lead byte of U+0080..U+00BF).
constexpr auto kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 0x20; ++c) special[c] = true;
  special[0x7F] = special['\\'] = special[0xC2] = true;
  return special;
}();
bool Special(unsigned char c) { return kSpecial[c]; }

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view text, TControlStyle style) {
  out.reserve(out.size() + text.size());
  const bool field = style == TControlStyle::Field;
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!Special(c)) continue;
    if (c == 0xC2) {
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next < 0x80 || next > 0x9F) continue;  // not a C1 control
      out.append(text, plain, i - plain);
      AppendHex(out, "\\u00", next);
      plain = ++i + 1;
      continue;
    }
    if (!field && (c == '\\' || c == '\t' || c == '\n' ||
                   (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')))
      continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (field ? c : 0) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: AppendHex(out, "\\x", c);
    }
  }
  out.append(text, plain, text.size() - plain);
}

}  // namespace tarvik::text
