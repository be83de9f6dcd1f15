// SPDX-License-Identifier: Apache-2.0
// Text from the gateway made safe for a terminal: its control characters
// shown as visible escapes, so that an escape sequence in a reply cannot
// set a window title, clear the screen or move the cursor.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// `text` is UTF-8.  Shown as they are: TAB, LF and the CR of CR LF.
// Escaped: every other character below U+0020 and DEL as "\x1b" (two
// lower-case hex digits), the C1 controls U+0080..U+009F as "\u009b".  The
// C1 controls are code points (the bytes C2 80..C2 9F), so the function
// works on UTF-8 before any conversion to a code page whose lead bytes
// use 80..9F.  Everything else, a malformed sequence included, is copied.
std::string EscapeControls(std::string_view text);

}  // namespace tarvik
