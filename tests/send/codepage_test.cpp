// SPDX-License-Identifier: Apache-2.0
#include "send/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvik {
namespace {

// Each row converts its UTF-8 input with a converter of its own and compares the exact bytes. A
// character the code page lacks becomes one "?", while malformed input gives one "?" for each bad
// part, so the three bytes of a surrogate give three.
TEST(CodePage, ConvertsFromUtf8WithQuestionMarkForWhatIsMissing) {
  struct {
    const char* name;
    const char* codePage;
    // These are strings, not pointers, so that rows with a NUL keep their length:
    // std::string("a\0b", 3) holds three bytes, where a plain literal would end after "a".
    std::string in, want;
  } rows[] = {
      {"ASCII", "GBK", "demo 123", "demo 123"},
      {"Chinese in GBK", "GBK", "张三", "\xD5\xC5\xC8\xFD"},
      {"CP936 is an alias", "CP936", "张三", "\xD5\xC5\xC8\xFD"},
      {"GB18030 has the emoji", "GB18030", "😀", "\x94\x39\xFC\x36"},
      {"GBK lacks the emoji", "GBK", "a😀b", "a?b"},
      {"ASCII lacks Chinese: one ? a character", "ASCII", "x张三y", "x??y"},
      {"malformed byte", "GBK", "a\xFF" "b", "a?b"},
      {"cut-short sequence at the end", "GBK", "张\xE4\xBD", "\xD5\xC5?"},
      {"surrogate: one ? a part", "GBK", "\xED\xA0\x80", "???"},
      {"NUL passes", "GBK", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-8 to UTF-8 unchanged", "UTF-8", "张😀", "张😀"},
      // ASCII is its own conversion only where the code page says so.
      {"ASCII in UTF-16LE", "UTF-16LE", "AB", std::string("A\0B\0", 4)},
      {"ASCII in UTF-7", "UTF-7", "a+b~", "a+-b+AH4-"},
      {"ASCII in EBCDIC", "IBM037", "AB", "\xC1\xC2"},
      {"ASCII in ISO-2022-JP", "ISO-2022-JP", "a~b", "a~b"},
      // IGNORE drops, in place, only what the code page lacks.
      {"IGNORE drops", "GBK//IGNORE", "a😀b张", "ab\xD5\xC5"},
      {"IGNORE keeps ? for malformed", "gbk//ignore", "a\xFF" "b", "a?b"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TCodePage(row.codePage).FromUtf8(row.in), row.want) << row.name;
}

// For a credential nothing may be lost: no "?", no dropped character.
TEST(CodePage, WholeConversionRefusesWhatWouldBeLost) {
  EXPECT_EQ(TCodePage("GBK").FromUtf8Whole("张三 x"), std::optional<std::string>("\xD5\xC5\xC8\xFD x"));
  EXPECT_EQ(TCodePage("GBK").FromUtf8Whole(""), std::optional<std::string>(""));
  EXPECT_EQ(TCodePage("GBK").FromUtf8Whole("a?b"), std::optional<std::string>("a?b"));  // a real "?"
  EXPECT_EQ(TCodePage("GBK").FromUtf8Whole("a😀b"), std::nullopt);
  // FromUtf8 would drop the emoji here and give "ab"; the whole conversion counts that as a loss,
  // //IGNORE or not.
  EXPECT_EQ(TCodePage("GBK//IGNORE").FromUtf8Whole("a😀b"), std::nullopt);
  EXPECT_EQ(TCodePage("ANSI_X3.4-1968").FromUtf8Whole("pässword"), std::nullopt);
  EXPECT_EQ(TCodePage("GBK").FromUtf8Whole("a\xFF"), std::nullopt);
  // "1" becomes two bytes, the second a NUL, so the expected string needs its length spelled out.
  EXPECT_EQ(TCodePage("UTF-16LE").FromUtf8Whole("1"), std::optional<std::string>(std::string("1\0", 2)));
  // The check alone says the same.
  for (const char* codePage : {"GBK", "GBK//IGNORE", "ANSI_X3.4-1968", "UTF-16LE", "IBM037"})
    for (const std::string text : {"13800138000", "张三 x", "a😀b", "pässword", "a\xFF", ""})
      EXPECT_EQ(TCodePage(codePage).TakesWhole(text), TCodePage(codePage).FromUtf8Whole(text).has_value())
          << codePage << " " << text;
}

// Each round adds 7 bytes of input and 3 of output, 35000 and 15000 in all, so a buffer whose size
// is a power of two would end inside a character. Nothing may be lost or doubled there.
TEST(CodePage, LongTextCrossesTheConversionBuffer) {
  std::string in, want;
  for (int i = 0; i < 5000; ++i) {
    in += "张😀";
    want += "\xD5\xC5?";
  }
  EXPECT_EQ(TCodePage("GBK").FromUtf8(in), want);
}

// Unlike FromUtf8, this direction puts in no "?": one bad byte refuses the whole text. Empty text
// is still text and gives an empty string, not nullopt.
TEST(CodePage, ConvertsToUtf8AndRefusesWhatIsNotText) {
  EXPECT_EQ(TCodePage("GBK").ToUtf8("a\xD5\xC5\xC8\xFD"), std::optional<std::string>("a张三"));
  EXPECT_EQ(TCodePage("GBK").ToUtf8(""), std::optional<std::string>(""));
  EXPECT_EQ(TCodePage("GBK").ToUtf8("\xD5"), std::nullopt);        // cut short
  EXPECT_EQ(TCodePage("UTF-8").ToUtf8("a\xFF" "b"), std::nullopt);  // malformed
  // Well-formed by its bit pattern, but it decodes to U+11F600.
  EXPECT_EQ(TCodePage("UTF-8").ToUtf8("\xF4\x9F\x98\x80"), std::nullopt);  // above U+10FFFF
  for (const char* name : {"UTF-8", "utf8", "ANSI_X3.4-1968", "ASCII", "US-ASCII"})
    EXPECT_TRUE(TCodePage(name).IsUtf8Compatible()) << name;
  // ISO-8859-1 agrees with UTF-8 only up to 0x7F, which is not enough.
  for (const char* name : {"GBK", "GB18030", "ISO-8859-1"})
    EXPECT_FALSE(TCodePage(name).IsUtf8Compatible()) << name;
}

TEST(CodePage, UnknownNameIsRefused) {
  EXPECT_THROW(TCodePage("NO-SUCH-CHARSET"), std::invalid_argument);
  EXPECT_THROW(TCodePage(""), std::invalid_argument);
  // The name is kept as it was given, not brought to upper case.
  EXPECT_EQ(TCodePage("gbk").Name(), "gbk");
}

// Starts each test with none of the three locale variables set and puts the former values back
// afterwards, since the environment belongs to the whole process.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(var);
      // Copied before unsetenv, which may invalidate the pointer; nullopt keeps "not set" apart
      // from "set but empty".
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(var);
    }
  }
  void TearDown() override {
    // Must list the names in the order SetUp does, as saved values are matched by index.
    const char* vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) setenv(vars[i], saved_[i]->c_str(), 1);
      else unsetenv(vars[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

// The charset has to follow each setenv at once, so a value cached from the first call would fail
// here.
TEST_F(LocaleEnv, LocaleCharsetFollowsTheEnvironment) {
  EXPECT_EQ(TCodePage::LocaleCharset(), "ANSI_X3.4-1968");  // nothing set: C
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(TCodePage::LocaleCharset(), "UTF-8");
  setenv("LC_CTYPE", "C", 1);  // LC_CTYPE before LANG
  EXPECT_EQ(TCodePage::LocaleCharset(), "ANSI_X3.4-1968");
  setenv("LC_ALL", "C.UTF-8", 1);  // LC_ALL before both
  EXPECT_EQ(TCodePage::LocaleCharset(), "UTF-8");
}

// With no such locale installed, the part after the dot names the charset; if that is unknown too,
// the result is that of the C locale.
TEST_F(LocaleEnv, LocaleNotInstalledStillNamesItsCodeSet) {
  setenv("LC_ALL", "xx_NOWHERE.GBK", 1);
  EXPECT_EQ(TCodePage::LocaleCharset(), "GBK");
  setenv("LC_ALL", "xx_NOWHERE.NO-SUCH-CHARSET", 1);
  EXPECT_EQ(TCodePage::LocaleCharset(), "ANSI_X3.4-1968");
}

}  // namespace
}  // namespace tarvik
