// SPDX-License-Identifier: Apache-2.0
// Md5 against RFC 1321's own vectors and against OpenSSL's MD5 as a second,
// independent implementation.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "digest/md5.h"

namespace {

std::string OracleHex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr), 1);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < len; ++k) {
    hex += kDigits[out[k] >> 4];
    hex += kDigits[out[k] & 15];
  }
  return hex;
}

std::string FeedInPieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  TMd5State state;
  Md5Start(state);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    Md5Feed(state, bytes.data() + from, static_cast<std::int32_t>(cut - from));
    from = cut;
  }
  Md5Feed(state, bytes.data() + from, static_cast<std::int32_t>(bytes.size() - from));
  return Md5ToHex(Md5Finish(state));
}

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

struct TVector {
  const char* Name;
  std::string Input;
  const char* Hex;
};

// RFC 1321, appendix A.5.
const TVector kRfcVectors[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"eighty_digits",
     "1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

void PrintTo(const TVector& v, std::ostream* os) { *os << v.Name; }

class Md5RfcVector : public testing::TestWithParam<TVector> {};

TEST_P(Md5RfcVector, GivesTheListedDigest) {
  const TVector& v = GetParam();
  EXPECT_EQ(Md5HexOfText(v.Input), v.Hex);
  EXPECT_EQ(Md5ToHex(Md5OfText(v.Input)), v.Hex);
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5RfcVector, testing::ValuesIn(kRfcVectors),
                         [](const auto& info) { return std::string(info.param.Name); });

// Around the padding boundaries: 55 bytes leave room for the length in the
// same block, 56 to 63 force a second block, 64 and 65 start a new one.  The
// bytes run through every value so that sign or masking slips show.
TEST(Md5, PaddingBoundariesMatchOracle) {
  for (std::size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 37 + 200);
    EXPECT_EQ(Md5HexOfText(s), OracleHex(s)) << n << " bytes";
  }
}

TEST(Md5, RandomMessagesInRandomPiecesMatchOracle) {
  std::mt19937 rng(1321);
  for (int round = 0; round < 200; ++round) {
    const std::size_t size = rng() % (round < 150 ? 300 : 5000);
    const std::string msg = RandomBytes(rng, size);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; size != 0;) {
      at += rng() % (rng() % 2 ? 8 : 150);
      if (at >= size) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(FeedInPieces(msg, cuts), OracleHex(msg)) << "round " << round << ", " << size
                                                       << " bytes, " << cuts.size() << " cuts";
  }
}

TEST(Md5, SplitAtEveryPointEqualsWhole) {
  std::mt19937 rng(64);
  const std::string msg = RandomBytes(rng, 200);
  const std::string whole = Md5HexOfText(msg);
  for (std::size_t cut = 0; cut <= msg.size(); ++cut)
    EXPECT_EQ(FeedInPieces(msg, {cut}), whole) << "cut at " << cut;
  // One byte at a time.
  std::vector<std::size_t> every(msg.size());
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k;
  EXPECT_EQ(FeedInPieces(msg, every), whole);
}

TEST(Md5, UnalignedInputGivesTheSameDigest) {
  std::mt19937 rng(7);
  const std::string msg = RandomBytes(rng, 1000);
  const std::string want = OracleHex(msg);
  std::vector<char> space(msg.size() + 16);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    std::memcpy(space.data() + offset, msg.data(), msg.size());
    EXPECT_EQ(Md5HexOfText(std::string_view(space.data() + offset, msg.size())), want)
        << "offset " << offset;
  }
}

// The bit count is 64 bits in two words: adding to a low word that wraps must
// carry into the high one.
TEST(Md5, BitCountCarriesIntoHighWord) {
  TMd5State state;
  Md5Start(state);
  state.Count[0] = 0xFFFFFFF8;  // 2^29 - 1 bytes so far
  const char byte = 'x';
  Md5Feed(state, &byte, 1);
  EXPECT_EQ(state.Count[0], 0u);
  EXPECT_EQ(state.Count[1], 1u);
}

// One feed of 2^29 bytes or more: length * 8 no longer fits the low word, and
// the high word must get length >> 29 and reach the final length block.
TEST(Md5, HugeSingleFeedMatchesOracle) {
  const std::size_t n = (std::size_t{1} << 29) + 3;
  char* zeros = static_cast<char*>(std::calloc(n, 1));
  ASSERT_NE(zeros, nullptr);
  const std::string_view msg(zeros, n);
  TMd5State state;
  Md5Start(state);
  Md5Feed(state, msg.data(), static_cast<std::int32_t>(n));
  EXPECT_EQ(state.Count[0], 24u);
  EXPECT_EQ(state.Count[1], 1u);
  EXPECT_EQ(Md5ToHex(Md5Finish(state)), OracleHex(msg));
  std::free(zeros);
}

TEST(Md5, ToHexIsLowerCaseFirstByteFirstHighNibbleFirst) {
  const TMd5Digest d = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                        0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(Md5ToHex(d), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(Md5ToHex(TMd5Digest{}), std::string(32, '0'));
}

TEST(Md5, FinishLeavesOnlyZeroBytes) {
  TMd5State state;
  std::memset(&state, 0xA5, sizeof state);
  Md5Start(state);
  const std::string msg = "a password that leaves traces in the buffer";
  Md5Feed(state, msg.data(), static_cast<std::int32_t>(msg.size()));
  EXPECT_EQ(Md5ToHex(Md5Finish(state)), OracleHex(msg));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&state);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof state, [](unsigned char b) { return b == 0; }));

  // Started again, the same state digests afresh.
  Md5Start(state);
  EXPECT_EQ(Md5ToHex(Md5Finish(state)), "d41d8cd98f00b204e9800998ecf8427e");
}

// Bytes above 0x7F go in as they are: the same character in two encodings
// gives two digests, each the oracle's.
TEST(Md5, HighBytesAreDigestedAsGiven) {
  const std::string utf8 = "\xE4\xB8\xAD";  // "中" in UTF-8
  const std::string gbk = "\xD6\xD0";       // "中" in GBK
  EXPECT_EQ(Md5HexOfText(utf8), OracleHex(utf8));
  EXPECT_EQ(Md5HexOfText(gbk), OracleHex(gbk));
  EXPECT_NE(Md5HexOfText(utf8), Md5HexOfText(gbk));
}

}  // namespace
