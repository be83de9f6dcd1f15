// SPDX-License-Identifier: Apache-2.0
// The system code page: the multi-byte charset in which the account name,
// the password and the recipients reach the gateway.  Conversion is iconv's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/usage_error.h"

namespace tarvik {

class TCodePage;

// A credential or the recipients hold a character the code page lacks, so
// they cannot reach the gateway as they are (a "?" or a dropped character
// would change them): nothing is sent.  what() names the field and the
// code page, never the value.
class ECodePageLacks : public EUsageError {
 public:
  ECodePageLacks(std::string_view field, const TCodePage& codePage);
};

class TCodePage {
 public:
  // name: an iconv charset name such as "GBK", "CP936" or "UTF-8"; throws
  // std::invalid_argument when iconv does not know it.
  explicit TCodePage(std::string name);
  const std::string& Name() const { return name_; }
  // UTF-8 in, code-page bytes out; a character the code page lacks becomes
  // "?" (or is dropped when the name asks for "//IGNORE"), and a malformed
  // UTF-8 sequence becomes "?".
  std::string FromUtf8(std::string_view utf8) const;
  // The same where nothing may be lost, as for a credential (a "?" or a
  // dropped character would change it): nullopt when the code page lacks a
  // character or the UTF-8 is malformed, whatever "//IGNORE" says.
  std::optional<std::string> FromUtf8Whole(std::string_view utf8) const;
  // Whether FromUtf8Whole would convert `utf8` (without making the bytes
  // where ASCII is its own conversion).
  bool TakesWhole(std::string_view utf8) const;
  // The same, throwing ECodePageLacks naming `field` instead.
  std::string FromUtf8Whole(std::string_view utf8, std::string_view field) const;
  // Code-page bytes in, UTF-8 out; nullopt when the bytes are not valid text
  // in the code page.
  std::optional<std::string> ToUtf8(std::string_view bytes) const;
  // Whether text in this code page is already UTF-8 (UTF-8 itself, or
  // ASCII, whose bytes are taken as UTF-8 where they come from a terminal).
  bool IsUtf8Compatible() const;
  // The charset of the user's locale (LC_CTYPE from the environment), such
  // as "UTF-8" or "GB18030"; "ANSI_X3.4-1968" in the C locale.
  static std::string LocaleCharset();

 private:
  // FromUtf8's conversion; *lost, when given, tells whether anything was
  // replaced or dropped.
  std::string Convert(std::string_view utf8, bool* lost) const;

  std::string name_;
  // Every ASCII character converts to its own byte (UTF-8, GBK, GB18030,
  // Big5, the ISO 8859 family...; not UTF-16, UTF-7 or EBCDIC), so that
  // ASCII text, such as recipients' numbers, is its own conversion.
  bool asciiAsIs_ = false;
};

}  // namespace tarvik
