// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary field lists to the form body encoder.
//
// Input layout: byte 0 is the line separator, the rest is split at it into
// the lines of the field list, so lines may hold any byte, CR and LF too.
//
// Checks: counting the body and writing it in pieces give the same bytes;
// the body holds only the bytes a form encoding can produce
// ([0-9A-Za-z+%&=] and the bytes of the text that is never encoded: names,
// bare lines and empty-valued lines); and, when that never-encoded text
// cannot be mistaken for the structure, the body splits back at "&" into
// the lines, each value percent-decoding to the value it came from.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "gateway/form.h"

namespace {

using namespace tarvik;

bool Plain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

// Strict decoding of an encoded value: only plain bytes, "+" and "%XX"
// with upper-case digits; nullopt for anything else.
std::optional<std::string> DecodeValue(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (Plain(static_cast<unsigned char>(c))) {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && HexDigit(encoded[i + 1]) >= 0 &&
               HexDigit(encoded[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(encoded[i + 1]) * 16 + HexDigit(encoded[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The text of a line that goes out unencoded.
std::string_view Verbatim(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq + 1 == line.size()) return line;
  return line.substr(0, eq + 1);
}

bool AllAbove0x20AndNoAmpersand(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '&') return false;
  }
  return true;
}

void CheckAlphabet(const TFieldList& fields, const std::string& body) {
  std::array<bool, 256> allowed{};
  for (int c = 0; c < 256; ++c) allowed[c] = Plain(static_cast<unsigned char>(c));
  for (char c : std::string_view("+%&=")) allowed[static_cast<unsigned char>(c)] = true;
  for (const std::string& line : fields) {
    for (char c : Verbatim(line)) allowed[static_cast<unsigned char>(c)] = true;
  }
  // A single line keeps its CR LF before the trim; inner ones of bare lines
  // are covered above.
  for (char c : body) FUZZ_CHECK(allowed[static_cast<unsigned char>(c)]);
}

// Splits the body back into its lines when the verbatim text holds no "&"
// and no byte <= 0x20 (so that neither the join nor the trim can touch it).
void CheckRoundTrip(const TFieldList& fields, const std::string& body) {
  if (fields.empty()) {
    FUZZ_CHECK(body.empty());
    return;
  }
  for (const std::string& line : fields) {
    if (!AllAbove0x20AndNoAmpersand(Verbatim(line))) return;
  }
  std::string_view rest(body);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t amp = rest.find('&');
    std::string_view piece;
    if (fields.size() == 1) {
      FUZZ_CHECK(amp == std::string_view::npos);
      piece = rest;
      rest = {};
    } else {
      FUZZ_CHECK(amp != std::string_view::npos);
      piece = rest.substr(0, amp);
      rest.remove_prefix(amp + 1);
    }
    const std::string_view line = fields[i];
    const std::string_view verbatim = Verbatim(line);
    FUZZ_CHECK(piece.substr(0, verbatim.size()) == verbatim);
    if (verbatim.size() == line.size()) {
      FUZZ_CHECK(piece == line);
    } else {
      const std::optional<std::string> value = DecodeValue(piece.substr(verbatim.size()));
      FUZZ_CHECK(value.has_value());
      FUZZ_CHECK(*value == line.substr(verbatim.size()));
    }
  }
  FUZZ_CHECK(rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFieldList fields;
  if (size >= 1) {
    const char separator = static_cast<char>(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t at = text.find(separator, start);
      fields.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    if (size == 1) fields.clear();  // a separator alone: the empty list
  }

  const std::string body = EncodeFormBody(fields);
  // Counted and written in pieces (as the client sends it): the same bytes.
  FUZZ_CHECK(FormBodyLength(fields) == body.size());
  std::string pieces;
  WriteFormBody(fields, 16 + size % 7, [&](std::string_view piece) {
    FUZZ_CHECK(!piece.empty() && piece.size() <= 16 + size % 7);
    pieces.append(piece);
  });
  FUZZ_CHECK(pieces == body);
  CheckAlphabet(fields, body);
  CheckRoundTrip(fields, body);
  // The ends are always trimmed.
  if (!body.empty()) {
    FUZZ_CHECK(static_cast<unsigned char>(body.front()) > 0x20);
    FUZZ_CHECK(static_cast<unsigned char>(body.back()) > 0x20);
  }
  for (const std::string& line : fields) {
    const std::string_view value = line.find('=') == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(line).substr(line.find('=') + 1);
    const std::optional<std::string> back = DecodeValue(EncodeFormValue(value));
    FUZZ_CHECK(back && *back == value);
  }
  return 0;
}
