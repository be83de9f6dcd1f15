// SPDX-License-Identifier: Apache-2.0
// How many SMS segments a message costs, as the mobile network counts them
// (3GPP TS 23.038 for the alphabets, TS 23.040 for concatenation): gateways
// bill per segment.
//
// Strategy: a message whose every character is in the GSM 7-bit default
// alphabet or its extension table goes as septets (an extension character
// is an escape and its code: two septets); one segment holds 160 septets,
// and a longer message 153 per segment (the rest is the concatenation
// header), an extension character's two septets never split between two.
// Any other character makes the whole message UCS-2: 70 UTF-16 code units
// in one segment, else 67 per segment, a character outside the BMP (a
// surrogate pair) never split.  Malformed UTF-8 counts as U+FFFD, as it
// goes out.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik {

enum class TSmsEncoding { Gsm7, Ucs2 };

struct TSmsSize {
  TSmsEncoding Encoding = TSmsEncoding::Gsm7;
  std::size_t Characters = 0;  // code points
  std::size_t Units = 0;       // septets (GSM 7-bit) or UTF-16 code units (UCS-2)
  std::size_t Segments = 1;    // at least one, also for an empty message
};

// `text` is the message as it goes to the gateway (UTF-8, line breaks as
// CR LF).
TSmsSize CountSegments(std::string_view text);
// The same for text that is valid UTF-8 (utf8::IsValid), counted many
// bytes at a time.
TSmsSize CountSegmentsOfValid(std::string_view text);

std::string_view EncodingName(TSmsEncoding encoding);  // "GSM-7", "UCS-2"

}  // namespace tarvik
