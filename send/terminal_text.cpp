// SPDX-License-Identifier: Apache-2.0
#include "send/terminal_text.h"

#include "base/control_text.h"

namespace tarvik {

// Gathers what the appending helper writes, in its Terminal style, into a new string, leaving the
// caller's text unchanged.
std::string EscapeControls(std::string_view text) {
  std::string out;
  text::AppendEscapedControls(out, text, text::TControlStyle::Terminal);
  return out;
}

}  // namespace tarvik
