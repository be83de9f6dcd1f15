// SPDX-License-Identifier: Apache-2.0
// A decoder for application/x-www-form-urlencoded bodies that takes what
// real clients send.
//
// Strategy: as the WHATWG URL standard's form parser reads a body: it is
// split at every "&"; each item is a name, or a name, "=" and a value (the
// value is everything after the first "=", further "=" included).  "+"
// stands for a space, and every byte other than "&", "=", "+" and "%" stands
// for itself (a raw comma, "!", space or byte from 0x80 up too).  Stricter
// than that standard where leniency would hide a broken client: "%" must be
// followed by two hexadecimal digits, and an empty item (other than the one
// after a final "&") or an item without a name makes the whole body
// malformed.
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
