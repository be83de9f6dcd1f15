// SPDX-License-Identifier: Apache-2.0
// Strict UTF-8 checking, as RFC 3629 defines the encoding: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no
// sequence cut short.
#pragma once

#include <string_view>

namespace tarvik::demo {

bool IsValidUtf8(std::string_view bytes);

}  // namespace tarvik::demo
