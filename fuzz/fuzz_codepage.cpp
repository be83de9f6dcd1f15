// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary text to the code-page conversion of typed text.
//
// Input: byte 0 picks the code page, the rest is the text (UTF-8, possibly
// malformed).  Checked:
// - UTF-8 to the code page and back is the identity for text the code page
//   can hold: the characters whose own round trip is the identity, taken
//   together in the input's order (so shift states, buffer boundaries and
//   the "?" for a missing character must all come out right);
// - in a code page without shift states, converting the text is the same
//   as converting it one character at a time, with "?" for each malformed
//   part;
// - the code page to UTF-8 gives well-formed UTF-8 or nothing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "send/codepage.h"
#include "send/utf8.h"

namespace {

struct TPage {
  const char* Name;
  bool Stateful;
};
const TPage kPages[] = {
    {"GBK", false},         {"CP936", false},      {"GB18030", false},   {"BIG5", false},
    {"UTF-8", false},       {"ASCII", false},      {"ISO-8859-1", false}, {"SHIFT_JIS", false},
    {"EUC-JP", false},      {"ISO-2022-JP", true}, {"UTF-7", true},      {"ASCII//TRANSLIT", false},
    {"GBK//IGNORE", false},
};

const tarvik::TCodePage& Page(std::size_t i) {
  static const auto* pages = [] {
    auto* out = new std::vector<tarvik::TCodePage>;
    for (const TPage& p : kPages) out->emplace_back(p.Name);
    return out;
  }();
  return (*pages)[i];
}

// One character converted alone, and whether it comes back: remembered,
// since opening a converter for each character of a long input is slow.
struct TAlone {
  std::string Bytes;
  bool RoundTrips = false;
};

const TAlone& Alone(std::size_t page, std::string_view piece) {
  static std::map<std::pair<std::size_t, std::string>, TAlone> cache;
  if (cache.size() > 100000) cache.clear();
  auto key = std::make_pair(page, std::string(piece));
  auto it = cache.find(key);
  if (it == cache.end()) {
    TAlone alone;
    alone.Bytes = Page(page).FromUtf8(piece);
    alone.RoundTrips = Page(page).ToUtf8(alone.Bytes) == std::optional<std::string>(piece);
    it = cache.emplace(std::move(key), std::move(alone)).first;
  }
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(kPages);
  const tarvik::TCodePage& cp = Page(which);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string converted = cp.FromUtf8(text);
  std::string held, piecewise;
  for (std::size_t pos = 0; pos < text.size();) {
    const tarvik::utf8::TStep step = tarvik::utf8::Next(text, pos);
    const std::string_view piece = text.substr(pos, step.Length);
    pos += step.Length;
    if (!step.Valid) {
      piecewise += Alone(which, "?").Bytes;
      continue;
    }
    const TAlone& alone = Alone(which, piece);
    piecewise += alone.Bytes;
    if (alone.RoundTrips) held += piece;
  }
  if (!kPages[which].Stateful) FUZZ_CHECK(converted == piecewise);
  FUZZ_CHECK(cp.ToUtf8(cp.FromUtf8(held)) == std::optional<std::string>(held));

  if (const std::optional<std::string> back = cp.ToUtf8(text)) FUZZ_CHECK(tarvik::utf8::IsValid(*back));
  return 0;
}
