// SPDX-License-Identifier: Apache-2.0
#include "gateway/form.h"

#include "base/wipe.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarvik {

namespace {

// Strategy: one pass over the field list that produces the body directly,
// without the joined text, the "&" replacement and the trim as whole
// copies.  Values never hold a raw CR or LF once encoded, so the CR LF that
// ends each line always turns into "&", and a CR LF can only appear inside
// one line's unencoded part (a bare line, or a name); the trim can only
// take bytes at the start of the first line, since every line ends in
// "&".  A single line has no "&" and is built as text and trimmed.

// Each byte's encoding, padded to four bytes so that one fixed-size copy
// writes it (the caller leaves three bytes of room past the end), and its
// length: 1 for a byte that stays or the space, 3 for "%XX".
struct TEncodings {
  std::array<std::array<char, 4>, 256> Bytes{};
  std::array<unsigned char, 256> Length{};
};
constexpr TEncodings kEncodings = [] {
  constexpr char kHex[] = "0123456789ABCDEF";
  TEncodings t{};
  for (int c = 0; c < 256; ++c) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
      t.Bytes[c] = {static_cast<char>(c), 0, 0, 0};
      t.Length[c] = 1;
    } else if (c == ' ') {
      t.Bytes[c] = {'+', 0, 0, 0};
      t.Length[c] = 1;
    } else {
      t.Bytes[c] = {'%', kHex[c >> 4], kHex[c & 0x0F], 0};
      t.Length[c] = 3;
    }
  }
  return t;
}();
constexpr std::size_t kEncodeSlack = 3;

// Eight bytes at a time: every byte from 0x80 up is encoded (and most of
// a CJK text is such bytes), so only the ASCII bytes of a word need a look.
std::size_t EncodedLength(std::string_view value) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = value.data();
  const char* const end = p + value.size();
  std::size_t extra = 0;
  const auto one = [&](unsigned char c) { extra += kEncodings.Length[c] - 1; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t high = word & kHigh;
    // Two more bytes for each high byte: the high bits summed by a multiply.
    extra += 2 * static_cast<std::size_t>(((high >> 7) * 0x0101010101010101ull) >> 56);
    if (high == kHigh) continue;
    for (int k = 0; k < 8; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (c < 0x80) one(c);
    }
  }
  for (; p < end; ++p) one(static_cast<unsigned char>(*p));
  return value.size() + extra;
}

// Writes the encoding of `value` at `out`, which has room for 3 bytes per
// byte plus kEncodeSlack; returns the end.
char* EncodeInto(std::string_view value, char* out) {
  const auto one = [&out](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    std::memcpy(out, kEncodings.Bytes[c].data(), 4);
    out += kEncodings.Length[c];
  };
  // Eight bytes from 0x80 up (the bulk of a CJK text) are 24 bytes out,
  // without a length to look up for each.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = value.data();
  const char* const end = p + value.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & kHigh) == kHigh) {
      for (int k = 0; k < 8; ++k)
        std::memcpy(out + 3 * k, kEncodings.Bytes[static_cast<unsigned char>(p[k])].data(), 4);
      out += 24;
    } else {
      for (int k = 0; k < 8; ++k) one(p[k]);
    }
  }
  for (; p < end; ++p) one(*p);
  return out;
}

// The parts of one line: the text that passes as it is (with CR LF -> "&"
// for two or more lines) and the value to encode.
struct TLineParts {
  std::string_view Raw;
  std::string_view Value;
};

TLineParts Split(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq + 1 == line.size()) return {line, {}};
  return {line.substr(0, eq + 1), line.substr(eq + 1)};
}

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The unencoded part as it goes out: CR LF becomes "&"; `skip` drops bytes
// <= 0x20 at the start while it is set (the body's leading trim).
template <typename TEmit>
void RawPart(std::string_view raw, bool& skip, TEmit&& emit) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      c = '&';
      ++i;
    }
    if (skip && IsTrimmed(c)) continue;
    skip = false;
    emit(c);
  }
}

std::string SingleLineBody(const std::string& line) {
  const TLineParts parts = Split(line);
  const std::size_t size = parts.Raw.size() + EncodedLength(parts.Value);
  std::string body(size + kEncodeSlack, '\0');
  std::memcpy(body.data(), parts.Raw.data(), parts.Raw.size());
  EncodeInto(parts.Value, body.data() + parts.Raw.size());
  body.resize(size);
  // Trimmed in place: the body may hold the password's digest, and no
  // copy of it is left behind in freed memory.
  std::size_t begin = 0, end = body.size();
  while (begin < end && IsTrimmed(body[begin])) ++begin;
  while (end > begin && IsTrimmed(body[end - 1])) --end;
  body.resize(end);
  body.erase(0, begin);
  return body;
}

}  // namespace

std::string EncodeFormValue(std::string_view value) {
  const std::size_t size = EncodedLength(value);
  std::string out(size + kEncodeSlack, '\0');
  EncodeInto(value, out.data());
  out.resize(size);
  return out;
}

// A single line with a value: its leading bytes <= 0x20 go (the trim stops
// at the "=" at the latest, and the encoded value ends in a byte above
// 0x20, so nothing goes at the end).
std::string_view SingleLineHead(const TLineParts& parts) {
  std::size_t begin = 0;
  while (begin < parts.Raw.size() && IsTrimmed(parts.Raw[begin])) ++begin;
  return parts.Raw.substr(begin);
}

std::size_t FormBodyLength(const TFieldList& fields) {
  if (fields.empty()) return 0;
  if (fields.size() == 1) {
    const TLineParts parts = Split(fields[0]);
    if (parts.Value.empty()) return SingleLineBody(fields[0]).size();
    return SingleLineHead(parts).size() + EncodedLength(parts.Value);
  }
  std::size_t n = 0;
  bool skip = true;
  for (const std::string& line : fields) {
    const TLineParts parts = Split(line);
    RawPart(parts.Raw, skip, [&](char) { ++n; });
    if (!parts.Value.empty()) {
      n += EncodedLength(parts.Value);
      skip = false;
    }
    ++n;  // "&"
    skip = false;
  }
  return n;
}

void WriteFormBody(const TFieldList& fields, std::size_t pieceSize,
                   const std::function<void(std::string_view)>& sink) {
  if (fields.empty()) return;
  if (pieceSize < 16) pieceSize = 16;
  const bool single = fields.size() == 1;
  if (single && Split(fields[0]).Value.empty()) {
    std::string body = SingleLineBody(fields[0]);
    const TWipeGuard wipeBody(body);
    for (std::size_t at = 0; at < body.size(); at += pieceSize)
      sink(std::string_view(body).substr(at, pieceSize));
    return;
  }
  // Each piece may hold the password's digest: the buffer is wiped when
  // done (also when the sink throws).
  std::string buffer(pieceSize + kEncodeSlack, '\0');
  const TWipeGuard wipeBuffer(buffer);
  char* const begin = buffer.data();
  char* out = begin;
  char* const end = begin + pieceSize;
  const auto flush = [&] {
    if (out != begin) sink(std::string_view(begin, static_cast<std::size_t>(out - begin)));
    out = begin;
  };
  const auto put = [&](char c) {
    if (out == end) flush();
    *out++ = c;
  };
  bool skip = true;
  for (const std::string& line : fields) {
    const TLineParts parts = Split(line);
    if (single) {
      for (const char c : SingleLineHead(parts)) put(c);
    } else {
      RawPart(parts.Raw, skip, put);
    }
    // The value in slices that fit the room left (3 bytes out per byte in
    // at most).
    std::string_view value = parts.Value;
    if (!value.empty()) skip = false;
    while (!value.empty()) {
      if (end - out < 3) flush();
      const std::size_t take = std::min(value.size(), static_cast<std::size_t>(end - out) / 3);
      out = EncodeInto(value.substr(0, take), out);
      value.remove_prefix(take);
    }
    if (!single) put('&');
    skip = false;
  }
  flush();
}

std::string EncodeFormBody(const TFieldList& fields) {
  if (fields.size() == 1) return SingleLineBody(fields[0]);
  // One buffer of the exact size: it may hold the password's digest, and
  // growing would leave a copy behind in freed memory.
  std::string body;
  body.reserve(FormBodyLength(fields));
  WriteFormBody(fields, 1 << 16, [&](std::string_view piece) { body.append(piece); });
  return body;
}

}  // namespace tarvik
