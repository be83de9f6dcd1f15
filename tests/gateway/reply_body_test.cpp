// SPDX-License-Identifier: Apache-2.0
#include "gateway/reply_body.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/errors.h"

namespace tarvik {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Bytes that differ from one position to the next, so that a piece copied
// to the wrong place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return bytes;
}

// A body collected in pieces comes back whole, whichever way it is held:
// inline, in blocks, or reserved at its announced length (and shorter than
// that, or with no length announced).
TEST(ReplyBody, ComesBackWholeHoweverItIsHeld) {
  const struct {
    const char* Name;
    std::size_t Size;
    std::size_t Piece;
    std::uint64_t Announced;  // 0: none
  } rows[] = {
      {"empty", 0, 1, 0},
      {"short", 5, 2, 0},
      {"inline_limit", TReplyBody::kInlineBytes, 65536, 0},
      {"blocks", TReplyBody::kInlineBytes + TReplyBody::kBlockBytes + 3, 65536, 0},
      {"blocks_odd_pieces", 2 * TReplyBody::kBlockBytes + 1, 12345, 0},
      {"announced", 3 * kMiB, 65536, 3 * kMiB},
      {"announced_short", 300 * kKiB, 65536, 3 * kMiB},
      {"announced_small", 100, 7, 100},
      {"announced_past_direct", TReplyBody::kDirectBytes + 5, 1 << 20, TReplyBody::kDirectBytes + 5},
  };
  for (const auto& row : rows) {
    const std::string bytes = Pattern(row.Size);
    TReplyBody body(std::uint64_t{1} << 30);
    if (row.Announced != 0) body.Expect(row.Announced);
    for (std::size_t at = 0; at < bytes.size(); at += row.Piece)
      body.Append(std::string_view(bytes).substr(at, row.Piece));
    EXPECT_EQ(body.Size(), row.Size) << row.Name;
    const std::string taken = body.Take();
    EXPECT_TRUE(taken == bytes) << row.Name;
    // No room kept that the body did not fill: a short body gives it back.
    EXPECT_LE(taken.capacity(), std::max(2 * taken.size(), TReplyBody::kInlineBytes)) << row.Name;
    EXPECT_EQ(body.Size(), 0u) << row.Name;
  }
}

TEST(ReplyBody, LimitCountsBytesReceivedWhateverWasAnnounced) {
  for (const std::uint64_t announced : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{400 * kKiB}}) {
    TReplyBody body(300 * kKiB);
    body.Expect(announced);
    const std::string piece(100 * kKiB, 'x');
    body.Append(piece);
    body.Append(piece);
    body.Append(piece);
    EXPECT_THROW(body.Append("!"), EReplyTooLarge) << announced;
    EXPECT_EQ(body.Size(), 300 * kKiB) << announced;  // nothing of the refused piece kept
    EXPECT_EQ(body.Take(), std::string(300 * kKiB, 'x')) << announced;
  }
}

}  // namespace
}  // namespace tarvik
