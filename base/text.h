// SPDX-License-Identifier: Apache-2.0
// Small byte-string helpers (trimming, header names, decimal numbers) for
// every folder.  ASCII only: header names, cookie attributes and dates are
// ASCII, and bytes from 0x80 up must pass through untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::text {

inline bool IsControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Removes every byte <= 0x20 from both ends.
inline std::string_view Trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsControlOrSpace(s[b])) ++b;
  while (e > b && IsControlOrSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A plain unsigned decimal number: digits only, at least one, no overflow.
inline std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tarvik::text
