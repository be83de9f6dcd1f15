// SPDX-License-Identifier: Apache-2.0
// The line the gateway prints on its standard output for each accepted
// message: local time (ISO 8601 with offset), a tab, the recipients, a tab,
// the text.  The text is the sender's, so every control character is
// escaped: one message is always one line, and nothing in it can steer the
// terminal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvik::demo {

// "2024-05-01T12:34:56+08:00"
std::string IsoLocalTime(std::chrono::system_clock::time_point when);

// Backslash, tab, CR and LF become \\ \t \r \n; the other C0 controls, DEL
// and the C1 controls (U+0080..U+009F) become \xNN or \u00NN.  `text` is
// valid UTF-8.
std::string EscapeForLine(std::string_view text);

std::string FormatRecord(std::string_view isoTime, std::string_view recipients, std::string_view text);

}  // namespace tarvik::demo
