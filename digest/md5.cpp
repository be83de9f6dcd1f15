// SPDX-License-Identifier: Apache-2.0
// Md5: RFC 1321 message digests.
//
// Strategy: the byte bookkeeping (Md5Feed / Md5Finish) follows RFC 1321's
// reference code step by step; only the block transform is tuned.  MD5 is one
// long dependency chain - every step needs the previous step's result - so the
// transform's speed is the latency of one step times 64.  Each step is written
// so that as little work as possible waits on the newest word b:
//   - the message word and the round constant are added to `a` first, while
//     the previous step is still running;
//   - F = ((c ^ d) & b) ^ d and I = c ^ (b | ~d) put c ^ d and ~d off the chain,
//     leaving two operations after b;
//   - G = (d & b) + (~d & c): the two terms never share a set bit, so they can
//     be added one at a time, and ~d & c joins `a` before b is known, leaving
//     one operation after b;
//   - H = (c ^ d) ^ b: c ^ d is ready early, and the next step's c ^ d is this
//     step's c ^ d ^ b with one more xor, so no copy is needed.
// With the adds fixed in that order the chain per step is f, add, rotate, add:
// five operations in rounds 1 and 4, four in rounds 2 and 3.  The message
// words are read with plain 4-byte loads where they are used, not copied into
// a local block first: a wide copy's loads would straddle the smaller stores
// that just filled the buffer, and that stalls the start of every short
// message.
#include "digest/md5.h"

#include <bit>
#include <cstring>

namespace {

// The padding block and the hex digits, one after the other.
struct TMd5Tables {
  std::uint8_t Padding[64];
  char HexDigits[16];
};

constexpr TMd5Tables kMd5Tables = {
    {0x80},
    {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
};

// Reads one little-endian 32-bit word from any address.
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  } else {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Keeps the compiler from re-associating a sum across this point: without it
// GCC is free to add the f term before the word and constant, which puts the
// word's add back on the chain.
inline void Pin(std::uint32_t& v) {
#if defined(__GNUC__)
  asm("" : "+r"(v));
#else
  (void)v;
#endif
}

#define MD5_STEP_F(a, b, c, d, k, t, s)        \
  a += LoadLe32(p + 4 * (k)) + t;              \
  Pin(a);                                      \
  a += ((c ^ d) & b) ^ d;                      \
  a = std::rotl(a, s) + b;

#define MD5_STEP_G(a, b, c, d, k, t, s)        \
  a += LoadLe32(p + 4 * (k)) + t;              \
  a += ~d & c;                                 \
  Pin(a);                                      \
  a += d & b;                                  \
  a = std::rotl(a, s) + b;

// h comes in as c ^ d and leaves as the next step's c ^ d (this b ^ c).
#define MD5_STEP_H(a, b, c, d, k, t, s)        \
  a += LoadLe32(p + 4 * (k)) + t;              \
  Pin(a);                                      \
  h ^= b;                                      \
  a += h;                                      \
  h ^= d;                                      \
  a = std::rotl(a, s) + b;

#define MD5_STEP_I(a, b, c, d, k, t, s)        \
  a += LoadLe32(p + 4 * (k)) + t;              \
  Pin(a);                                      \
  a += c ^ (b | ~d);                           \
  a = std::rotl(a, s) + b;

// Compresses `blocks` consecutive 64-byte blocks into the chaining words.
void Md5Blocks(std::uint32_t state[4], const std::uint8_t* p, std::size_t blocks) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += 64) {
    const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    MD5_STEP_F(a, b, c, d, 0, 0xd76aa478, 7)
    MD5_STEP_F(d, a, b, c, 1, 0xe8c7b756, 12)
    MD5_STEP_F(c, d, a, b, 2, 0x242070db, 17)
    MD5_STEP_F(b, c, d, a, 3, 0xc1bdceee, 22)
    MD5_STEP_F(a, b, c, d, 4, 0xf57c0faf, 7)
    MD5_STEP_F(d, a, b, c, 5, 0x4787c62a, 12)
    MD5_STEP_F(c, d, a, b, 6, 0xa8304613, 17)
    MD5_STEP_F(b, c, d, a, 7, 0xfd469501, 22)
    MD5_STEP_F(a, b, c, d, 8, 0x698098d8, 7)
    MD5_STEP_F(d, a, b, c, 9, 0x8b44f7af, 12)
    MD5_STEP_F(c, d, a, b, 10, 0xffff5bb1, 17)
    MD5_STEP_F(b, c, d, a, 11, 0x895cd7be, 22)
    MD5_STEP_F(a, b, c, d, 12, 0x6b901122, 7)
    MD5_STEP_F(d, a, b, c, 13, 0xfd987193, 12)
    MD5_STEP_F(c, d, a, b, 14, 0xa679438e, 17)
    MD5_STEP_F(b, c, d, a, 15, 0x49b40821, 22)

    MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5)
    MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9)
    MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14)
    MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20)
    MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5)
    MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9)
    MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14)
    MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20)
    MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5)
    MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9)
    MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14)
    MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20)
    MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5)
    MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9)
    MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14)
    MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20)

    std::uint32_t h = c ^ d;
    MD5_STEP_H(a, b, c, d, 5, 0xfffa3942, 4)
    MD5_STEP_H(d, a, b, c, 8, 0x8771f681, 11)
    MD5_STEP_H(c, d, a, b, 11, 0x6d9d6122, 16)
    MD5_STEP_H(b, c, d, a, 14, 0xfde5380c, 23)
    MD5_STEP_H(a, b, c, d, 1, 0xa4beea44, 4)
    MD5_STEP_H(d, a, b, c, 4, 0x4bdecfa9, 11)
    MD5_STEP_H(c, d, a, b, 7, 0xf6bb4b60, 16)
    MD5_STEP_H(b, c, d, a, 10, 0xbebfbc70, 23)
    MD5_STEP_H(a, b, c, d, 13, 0x289b7ec6, 4)
    MD5_STEP_H(d, a, b, c, 0, 0xeaa127fa, 11)
    MD5_STEP_H(c, d, a, b, 3, 0xd4ef3085, 16)
    MD5_STEP_H(b, c, d, a, 6, 0x04881d05, 23)
    MD5_STEP_H(a, b, c, d, 9, 0xd9d4d039, 4)
    MD5_STEP_H(d, a, b, c, 12, 0xe6db99e5, 11)
    MD5_STEP_H(c, d, a, b, 15, 0x1fa27cf8, 16)
    MD5_STEP_H(b, c, d, a, 2, 0xc4ac5665, 23)

    MD5_STEP_I(a, b, c, d, 0, 0xf4292244, 6)
    MD5_STEP_I(d, a, b, c, 7, 0x432aff97, 10)
    MD5_STEP_I(c, d, a, b, 14, 0xab9423a7, 15)
    MD5_STEP_I(b, c, d, a, 5, 0xfc93a039, 21)
    MD5_STEP_I(a, b, c, d, 12, 0x655b59c3, 6)
    MD5_STEP_I(d, a, b, c, 3, 0x8f0ccc92, 10)
    MD5_STEP_I(c, d, a, b, 10, 0xffeff47d, 15)
    MD5_STEP_I(b, c, d, a, 1, 0x85845dd1, 21)
    MD5_STEP_I(a, b, c, d, 8, 0x6fa87e4f, 6)
    MD5_STEP_I(d, a, b, c, 15, 0xfe2ce6e0, 10)
    MD5_STEP_I(c, d, a, b, 6, 0xa3014314, 15)
    MD5_STEP_I(b, c, d, a, 13, 0x4e0811a1, 21)
    MD5_STEP_I(a, b, c, d, 4, 0xf7537e82, 6)
    MD5_STEP_I(d, a, b, c, 11, 0xbd3af235, 10)
    MD5_STEP_I(c, d, a, b, 2, 0x2ad7d2bb, 15)
    // The last step takes b's feed-forward add into its own final add, so
    // the next block's first step need not wait for one more add.
    std::uint32_t cb = c + b0;
    Pin(cb);
    b += LoadLe32(p + 4 * 9) + 0xeb86d391;
    Pin(b);
    b += d ^ (c | ~a);
    b = std::rotl(b, 21) + cb;

    a += a0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

}  // namespace

void Md5Start(TMd5State& state) {
  state.State[0] = 0x67452301;
  state.State[1] = 0xefcdab89;
  state.State[2] = 0x98badcfe;
  state.State[3] = 0x10325476;
  state.Count[0] = 0;
  state.Count[1] = 0;
  std::memset(state.Buffer, 0, sizeof state.Buffer);
}

void Md5Feed(TMd5State& state, const void* input, std::int32_t length) {
  if (length <= 0) return;  // nothing to absorb; negative counts are refused
  const auto* in = static_cast<const std::uint8_t*>(input);
  const auto len = static_cast<std::uint32_t>(length);
  const std::uint32_t index = (state.Count[0] >> 3) & 63;

  state.Count[0] += len << 3;
  if (state.Count[0] < (len << 3)) ++state.Count[1];
  state.Count[1] += len >> 29;

  const std::uint32_t partLen = 64 - index;
  if (len >= partLen) {
    std::memcpy(state.Buffer + index, in, partLen);
    Md5Blocks(state.State, state.Buffer, 1);
    // Whole blocks straight from the input, all in one call so the chaining
    // words stay in registers between them.
    const std::uint32_t blocks = (len - partLen) / 64;
    if (blocks != 0) Md5Blocks(state.State, in + partLen, blocks);
    const std::uint32_t i = partLen + blocks * 64;
    std::memcpy(state.Buffer, in + i, len - i);
  } else {
    std::memcpy(state.Buffer + index, in, len);
  }
}

TMd5Digest Md5Finish(TMd5State& state) {
  std::uint8_t bits[8];
  StoreLe32(bits, state.Count[0]);
  StoreLe32(bits + 4, state.Count[1]);

  const std::uint32_t index = (state.Count[0] >> 3) & 63;
  const std::uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  Md5Feed(state, kMd5Tables.Padding, static_cast<std::int32_t>(padLen));
  Md5Feed(state, bits, 8);

  TMd5Digest digest;
  for (int k = 0; k < 4; ++k) StoreLe32(digest.data() + 4 * k, state.State[k]);

  // The state held message bytes (a password, say) and everything derived
  // from them.  The barrier keeps the compiler from dropping the wipe when the
  // state is a local that dies right after this call.
  std::memset(&state, 0, sizeof state);
#if defined(__GNUC__)
  asm volatile("" : : "r"(&state) : "memory");
#endif
  return digest;
}

void Md5FeedText(TMd5State& state, std::string_view bytes) {
  // Md5Feed takes a signed 32-bit count; longer strings go in slices, which
  // digest the same as one piece.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kSlice ? bytes.size() : kSlice;
    Md5Feed(state, bytes.data(), static_cast<std::int32_t>(n));
    bytes.remove_prefix(n);
  }
}

TMd5Digest Md5OfText(std::string_view bytes) {
  TMd5State state;
  Md5Start(state);
  Md5FeedText(state, bytes);
  return Md5Finish(state);
}

std::string Md5ToHex(const TMd5Digest& digest) {
  std::string hex(32, '\0');
  for (std::size_t k = 0; k < digest.size(); ++k) {
    hex[2 * k] = kMd5Tables.HexDigits[digest[k] >> 4];
    hex[2 * k + 1] = kMd5Tables.HexDigits[digest[k] & 15];
  }
  return hex;
}

// The binary digest is as much a secret as its hex form (for a password
// it is what the gateway checks), so it does not outlive the call.
std::string Md5HexOfText(std::string_view bytes) {
  TMd5Digest digest = Md5OfText(bytes);
  std::string hex = Md5ToHex(digest);
  std::memset(digest.data(), 0, digest.size());
#if defined(__GNUC__)
  asm volatile("" : : "r"(digest.data()) : "memory");
#endif
  return hex;
}
