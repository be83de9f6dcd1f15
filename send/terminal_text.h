// SPDX-License-Identifier: Apache-2.0
// Text from the gateway made safe for a terminal: its control characters
// shown as visible escapes, so that an escape sequence in a reply cannot
// set a window title, clear the screen or move the cursor.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// `text` (UTF-8) with its control characters escaped by the rules of
// base/control_text.h in the terminal style: TAB, LF and the CR of CR LF
// shown as they are, every other character below U+0020 and DEL as "\x1b",
// the C1 controls U+0080..U+009F as "\u009b"; everything else, a
// malformed sequence included, is copied.
std::string EscapeControls(std::string_view text);

}  // namespace tarvik
