// SPDX-License-Identifier: Apache-2.0
#include "send/codepage.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdexcept>

#include "base/text.h"
#include "base/wipe.h"
#include "send/utf8.h"

namespace tarvik {
namespace {

class TIconv {
 public:
  TIconv(const std::string& to, const char* from) : cd_(iconv_open(to.c_str(), from)) {}
  ~TIconv() {
    if (Ok()) iconv_close(cd_);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`, appending to `out`.  Returns false, with `*done`
  // the bytes converted so far, when iconv stops at a character the target
  // lacks (or any other input it refuses).  in == nullptr flushes the shift
  // state of a stateful target.  The text may be a password: `out` grows
  // without leaving copies, and the buffer on the stack is wiped.
  bool Convert(const char* in, std::size_t size, std::string& out, std::size_t* done) {
    char* inPtr = const_cast<char*>(in);
    std::size_t inLeft = size;
    for (;;) {
      char buffer[4096];
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      const std::size_t rc = iconv(cd_, in ? &inPtr : nullptr, in ? &inLeft : nullptr,
                                   &outPtr, &outLeft);
      AppendSecret(out, std::string_view(buffer, outPtr - buffer));
      Wipe(buffer, outPtr - buffer);
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      if (done) *done = size - inLeft;
      return false;
    }
    if (done) *done = size;
    return true;
  }

 private:
  iconv_t cd_;
};

// The code set named in a locale name such as "zh_CN.GBK@modifier".
std::string CodesetOfLocaleName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view codeset = name.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  return std::string(codeset);
}

// iconv's "//IGNORE" drops what the target lacks, but glibc's iconv tells
// of the drops only when a call ends (or stops early), so that no "?" could
// go where a character was.  The dropping is done here instead: the name
// without IGNORE for iconv, and whether it was there.  Suffixes follow the
// first "//", separated by "//" or ",".
struct TTargetName {
  std::string Iconv;
  bool Ignore = false;
};

TTargetName SplitIgnore(const std::string& name) {
  const std::size_t start = name.find("//");
  if (start == std::string::npos) return {name, false};
  TTargetName out{name.substr(0, start), false};
  std::string kept;
  std::size_t pos = start;
  while (pos < name.size()) {
    while (pos < name.size() && (name[pos] == '/' || name[pos] == ',')) ++pos;
    const std::size_t end = std::min(name.find_first_of("/,", pos), name.size());
    const std::string token = name.substr(pos, end - pos);
    pos = end;
    if (token.empty()) continue;
    if (text::EqualsIgnoreCase(token, "IGNORE")) {
      out.Ignore = true;
    } else {
      kept += "//" + token;
    }
  }
  out.Iconv += kept;
  return out;
}

bool IconvKnows(const std::string& name) {
  return TIconv(name, "UTF-8").Ok();
}

// Whether the 128 ASCII characters, converted together from the initial
// state (and that state restored after), come out as the same 128 bytes.
bool ConvertsAsciiAsIs(const std::string& iconvName) {
  TIconv cd(iconvName, "UTF-8");
  if (!cd.Ok()) return false;
  char ascii[128];
  for (int c = 0; c < 128; ++c) ascii[c] = static_cast<char>(c);
  std::string out;
  return cd.Convert(ascii, sizeof ascii, out, nullptr) && cd.Convert(nullptr, 0, out, nullptr) &&
         out == std::string_view(ascii, sizeof ascii);
}

}  // namespace

TCodePage::TCodePage(std::string name) : name_(std::move(name)) {
  if (name_.empty() || !IconvKnows(name_))
    throw std::invalid_argument("unknown code page \"" + name_ + "\"");
  asciiAsIs_ = ConvertsAsciiAsIs(SplitIgnore(name_).Iconv);
}

std::string TCodePage::FromUtf8(std::string_view utf8) const { return Convert(utf8, nullptr); }

std::optional<std::string> TCodePage::FromUtf8Whole(std::string_view utf8) const {
  bool lost = false;
  std::string out = Convert(utf8, &lost);
  if (!lost) return out;
  Wipe(out);
  return std::nullopt;
}

bool TCodePage::TakesWhole(std::string_view utf8) const {
  if (asciiAsIs_ && utf8::IsAscii(utf8)) return true;
  std::optional<std::string> bytes = FromUtf8Whole(utf8);
  if (bytes) Wipe(*bytes);
  return bytes.has_value();
}

std::string TCodePage::FromUtf8Whole(std::string_view utf8, std::string_view field) const {
  std::optional<std::string> bytes = FromUtf8Whole(utf8);
  if (!bytes) throw ECodePageLacks(field, *this);
  return std::move(*bytes);
}

ECodePageLacks::ECodePageLacks(std::string_view field, const TCodePage& codePage)
    : EUsageError(std::string(field) + " holds a character that the code page " + codePage.Name() +
                  " lacks, so it cannot reach the gateway as it is; nothing sent (the codepage setting, or "
                  "--codepage, names the code page the gateway expects)") {}

std::string TCodePage::Convert(std::string_view utf8, bool* lost) const {
  if (asciiAsIs_ && utf8::IsAscii(utf8)) {
    std::string out;
    out.reserve(std::max<std::size_t>(utf8.size(), 64));  // on the heap: see AppendSecret
    out.append(utf8);
    return out;
  }
  const TTargetName target = SplitIgnore(name_);
  TIconv cd(target.Iconv, "UTF-8");
  if (!cd.Ok()) throw std::invalid_argument("unknown code page \"" + name_ + "\"");

  std::string out;
  out.reserve(std::max<std::size_t>(utf8.size(), 64));  // on the heap: see AppendSecret
  // The "?" goes through the converter too, so that a stateful target gets
  // it in the right shift state.
  const auto question = [&] {
    if (lost) *lost = true;
    cd.Convert("?", 1, out, nullptr);
  };
  const auto lacking = [&] {
    if (lost) *lost = true;
    if (!target.Ignore) question();
  };

  // iconv sees only runs of well-formed UTF-8, so that what counts as
  // malformed is decided here and not by the iconv at hand.
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t end = pos;
    utf8::TStep step;
    while (end < utf8.size() && (step = utf8::Next(utf8, end)).Valid) end += step.Length;

    std::size_t at = pos;
    while (at < end) {
      std::size_t done = 0;
      if (cd.Convert(utf8.data() + at, end - at, out, &done)) break;
      at += done;
      if (at >= end) break;
      lacking();  // a character the code page lacks
      at += utf8::Next(utf8, at).Length;
    }
    if (end < utf8.size()) {
      question();  // one malformed part
      end += step.Length;
    }
    pos = end;
  }
  cd.Convert(nullptr, 0, out, nullptr);
  return out;
}

std::optional<std::string> TCodePage::ToUtf8(std::string_view bytes) const {
  TIconv cd("UTF-8", name_.c_str());
  if (!cd.Ok()) throw std::invalid_argument("unknown code page \"" + name_ + "\"");
  std::string out;
  out.reserve(std::max<std::size_t>(bytes.size() * 3 / 2, 64));  // on the heap: see AppendSecret
  if (!cd.Convert(bytes.data(), bytes.size(), out, nullptr)) {
    Wipe(out);
    return std::nullopt;
  }
  cd.Convert(nullptr, 0, out, nullptr);
  // glibc's decoders let some sequences through as code points that are no
  // characters (UTF-8 F4 9F 98 80 as U+11F600, for one): not text either.
  if (!utf8::IsValid(out)) {
    Wipe(out);
    return std::nullopt;
  }
  return out;
}

bool TCodePage::IsUtf8Compatible() const {
  std::string key;
  for (const char c : name_) {
    if (c == '-' || c == '_') continue;
    key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return key == "UTF8" || key == "ASCII" || key == "USASCII" || key == "ANSIX3.41968" ||
         key == "646";
}

// Read from the environment (LC_ALL, LC_CTYPE, LANG) without touching the
// process's own locale, which a library must not change.  A locale that is
// not installed still names its code set ("zh_CN.GBK"), and that name is
// used when iconv knows it; otherwise the C locale's "ANSI_X3.4-1968".
std::string TCodePage::LocaleCharset() {
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (!codeset.empty()) return codeset;
  } else {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(var);
      if (!value || !*value) continue;
      const std::string codeset = CodesetOfLocaleName(value);
      if (!codeset.empty() && IconvKnows(codeset)) return codeset;
      break;
    }
  }
  return "ANSI_X3.4-1968";
}

}  // namespace tarvik
