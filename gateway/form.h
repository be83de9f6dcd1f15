// The form body of a POST: a field list turned into "name=value&..." bytes.
#pragma once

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
// from both ends of the result.
std::string EncodeFormBody(const TFieldList& fields);

}  // namespace tarvik
