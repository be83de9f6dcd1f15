// SPDX-License-Identifier: Apache-2.0
// What a gateway's reply may cost at most, in bytes received: one place
// for the reply reader, the client's defaults and the settings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// Wait limit per read while the body of a failed reply is read.
inline constexpr int kFailedBodyTimeoutMs = 2000;
// Limits of a reply's head, counted over all its header blocks together
// (those of 100 replies too): header lines (a continuation line counts as
// one), and bytes received from the first status line to the empty line
// that ends the last block, line ends included.
inline constexpr std::size_t kMaxHeaderLines = 256;
inline constexpr std::uint64_t kMaxHeadBytes = 64 * 1024;
// The body's limit by default, in bytes received (TIdHTTP::MaxReplyBytes).
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{1} << 20;

}  // namespace tarvik
