// SPDX-License-Identifier: Apache-2.0
// Md5: RFC 1321 message digests and their hexadecimal form.
//
// The incremental interface (Md5Start / Md5Feed / Md5Finish) works on a
// caller-owned state record; the convenience functions hold their own state
// on the stack, so they are safe to call from anywhere.  Strings are byte
// strings: the digest is taken over the bytes exactly as given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct TMd5State {
  std::uint32_t State[4];   // chaining words A, B, C, D
  std::uint32_t Count[2];   // message length in bits, low word first
  std::uint8_t Buffer[64];  // input that does not yet fill a whole block
};

// A, B, C, D one after another, each little-endian.
using TMd5Digest = std::array<std::uint8_t, 16>;

void Md5Start(TMd5State& state);
// length must not be negative.
void Md5Feed(TMd5State& state, const void* input, std::int32_t length);
// Pads, appends the bit count and returns the digest; afterwards the whole
// state is zero bytes and must be started again before reuse.
TMd5Digest Md5Finish(TMd5State& state);
// Md5Feed for bytes of any length.
void Md5FeedText(TMd5State& state, std::string_view bytes);

TMd5Digest Md5OfText(std::string_view bytes);
// 32 characters from "0123456789abcdef", first byte first, high nibble first.
std::string Md5ToHex(const TMd5Digest& digest);
std::string Md5HexOfText(std::string_view bytes);
