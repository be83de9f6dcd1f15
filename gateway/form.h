// SPDX-License-Identifier: Apache-2.0
// The form body of a POST: a field list turned into "name=value&..." bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Ordered text lines: "name=value" pairs, or lines without "=" that pass
// through unchanged.
using TFieldList = std::vector<std::string>;

// Digits and ASCII letters stay, a space becomes "+", every other byte
// becomes "%" and two upper-case hex digits.
std::string EncodeFormValue(std::string_view value);

// Values (text after the first "=") are encoded when not empty; names and
// lines without "=" are not.  Two or more lines are joined by "&" with one
// more "&" after the last; one line stands alone; bytes <= 0x20 are trimmed
// from both ends of the result.  (Defined as: join the lines with CR LF
// after each, turn every CR LF into "&" when there are two or more lines,
// trim; so a CR LF inside a bare line or a name becomes "&" too.)
std::string EncodeFormBody(const TFieldList& fields);

// The same body without holding it whole: its length, and its bytes handed
// to `sink` in order, in pieces of at most `pieceSize` bytes (the last one
// may be shorter), so that a large message costs one small buffer.  The
// buffer is `pieceSize` bytes (at least 16), filled and wiped whole: for a
// body shorter than a piece, pass the body's length.
std::size_t FormBodyLength(const TFieldList& fields);
void WriteFormBody(const TFieldList& fields, std::size_t pieceSize,
                   const std::function<void(std::string_view)>& sink);

}  // namespace tarvik
