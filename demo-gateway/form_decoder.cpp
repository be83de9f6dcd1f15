// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/form_decoder.h"

namespace tarvik::demo {
namespace {

// Returns -1 for a byte that is not a hexadecimal digit, so the caller must test for a negative
// result before combining two digits.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one name or value that starts at `base` in the body.
std::optional<TFormError> DecodePart(std::string_view part, std::size_t base, std::string& out) {
  out.clear();
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Since i < part.size(), the unsigned subtraction cannot wrap; "a%4" leaves 2 at the "%" and
      // fails before part[i + 2] is read.
      if (part.size() - i < 3) return TFormError{base + i, "'%' without two hexadecimal digits"};
      const int high = HexValue(static_cast<unsigned char>(part[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(part[i + 2]));
      if (high < 0 || low < 0) return TFormError{base + i, "'%' without two hexadecimal digits"};
      // "%4A" gives 4 * 16 + 10 = 74, "J". The result is not looked at again, so "%2B" stays a
      // plus sign.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return std::nullopt;
}

}  // namespace

// Splitting comes before decoding, so an escaped "%26" or "%3D" never separates anything. An empty
// body gives no items and no error.
TFormDecodeResult DecodeFormBody(std::string_view body) {
  TFormDecodeResult result;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t amp = body.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? body.size() : amp;
    const std::string_view item = body.substr(start, end - start);
    // The one empty item allowed is the one after a final "&".
    if (item.empty()) {
      result.Error = TFormError{start, "an empty item"};
      break;
    }
    TFormItem decoded;
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    if (name.empty()) {
      result.Error = TFormError{start, "an item without a name"};
      break;
    }
    if (auto err = DecodePart(name, start, decoded.Name)) {
      result.Error = std::move(err);
      break;
    }
    if (eq != std::string_view::npos) {
      decoded.HasValue = true;
      // The base keeps offsets relative to the whole body: in "a=1&b=%zz" it is 4 + 1 + 1 = 6,
      // where the "%" stands.
      if (auto err = DecodePart(item.substr(eq + 1), start + eq + 1, decoded.Value)) {
        result.Error = std::move(err);
        break;
      }
    }
    result.Items.push_back(std::move(decoded));
    if (amp == std::string_view::npos) break;
    // After a final "&" this equals body.size() and the loop ends; in "a&&b" it is 2, where the
    // empty item is reported.
    start = amp + 1;
  }
  if (result.Error) result.Items.clear();
  return result;
}

}  // namespace tarvik::demo
