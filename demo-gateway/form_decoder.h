// SPDX-License-Identifier: Apache-2.0
// A strict decoder for application/x-www-form-urlencoded bodies.
//
// Strategy: the body is split at every "&"; each item is a name, or a name,
// "=" and a value.  Only the bytes a careful encoder leaves as they are may
// appear raw (ASCII letters, digits and "-._~*"); "+" stands for a space and
// "%" must be followed by two hexadecimal digits.  Anything else - a raw
// space, CR, LF, a byte from 0x80 up, a second raw "=", an empty item other
// than the one after a final "&" - makes the whole body malformed, so that a
// client that forgets to encode a byte is caught here instead of being
// guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::demo {

struct TFormItem {
  std::string Name;
  std::string Value;
  bool HasValue = false;  // false for a bare name such as "dataTypestring"

  bool operator==(const TFormItem&) const = default;
};

struct TFormError {
  std::size_t Offset;  // byte offset into the body where decoding failed
  std::string What;
};

struct TFormDecodeResult {
  std::vector<TFormItem> Items;
  std::optional<TFormError> Error;  // set: the body is malformed, Items is empty

  bool Ok() const { return !Error.has_value(); }
};

TFormDecodeResult DecodeFormBody(std::string_view body);

}  // namespace tarvik::demo
