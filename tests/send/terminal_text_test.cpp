// SPDX-License-Identifier: Apache-2.0
#include "send/terminal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, ShowsControlCharactersVisibly) {
  struct {
    const char* name;
    // Strings rather than pointers, so the row with a NUL can carry its explicit length of 5.
    std::string in, out;
  } rows[] = {
      {"plain text stays", "0 成功 ok", "0 成功 ok"},
      {"tab and line breaks stay", "a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      {"lone CR", "a\rb", "a\\x0db"},
      {"CR at the end", "a\r", "a\\x0d"},
      {"CR before CR LF", "a\r\r\n", "a\\x0d\r\n"},
      {"window title", "\x1b]0;t\x07", "\\x1b]0;t\\x07"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"NUL, backspace, DEL", std::string("a\0b\b\x7f", 5), "a\\x00b\\x08\\x7f"},
      {"C1 controls as code points", "\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\u0080\\u009b[2J\\u009f"},
      {"next to C1", "\xc2\x7f\xc2\xa0\xc2", "\xc2\\x7f\xc2\xa0\xc2"},
      {"continuation bytes 80..9F stay", "一丛\xe8\x81\x9b", "一丛\xe8\x81\x9b"},
      {"malformed bytes are copied", "\x9b\xff\x80", "\x9b\xff\x80"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(tarvik::EscapeControls(row.in), row.out) << row.name;
}

}  // namespace
