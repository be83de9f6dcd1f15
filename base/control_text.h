// SPDX-License-Identifier: Apache-2.0
// Control characters in UTF-8 text written as visible escapes, so that
// text from the gateway cannot steer a terminal or break a line-per-record
// report.  One set of rules for both uses:
//
//   every byte below 0x20 and DEL          \xNN (two lower-case hex digits)
//   the C1 controls U+0080..U+009F         \u00NN (the code points, bytes
//                                          C2 80..C2 9F, so the text is
//                                          escaped before any conversion to
//                                          a code page whose lead bytes use
//                                          80..9F)
//   everything else, malformed bytes too   as it is
//
// except where the style says otherwise:
//
//   TControlStyle::Terminal  TAB, LF and the CR of CR LF stay as they are,
//                            since a terminal shows them as line layout.
//   TControlStyle::Field     one field of a tab-separated line: TAB, CR, LF
//                            and the backslash as \t \r \n \\, so that the
//                            field stays on its line and reads back.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::text {

enum class TControlStyle { Terminal, Field };

// Appends `text`, escaped, to `out`.
void AppendEscapedControls(std::string& out, std::string_view text, TControlStyle style);

}  // namespace tarvik::text
