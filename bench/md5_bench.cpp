// SPDX-License-Identifier: Apache-2.0
// md5_bench: our MD5 against OpenSSL's (libcrypto's hand-written assembly).
//
// Both sides hash the same buffer whole, digest included, so the short sizes
// also measure start/finish overhead.  Trials are short and come in pairs, one
// of each side back to back (which goes first alternates), so that a change of
// clock speed or a neighbour's load hits both halves of a pair alike.  The
// ratio is the median of the pairs' ratios; the throughputs shown are each
// side's best trial.
// The ratio lines come last: "md5 ratio ours/openssl <size>: <ratio>".
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "digest/md5.h"

namespace {

// MD5() is the low-level call: no EVP fetch or context allocation, the
// fastest way into OpenSSL's assembly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TMd5Digest OpensslMd5(const std::uint8_t* p, std::size_t n) {
  TMd5Digest out;
  MD5(p, n, out.data());
  return out;
}
#pragma GCC diagnostic pop

TMd5Digest OurMd5(const std::uint8_t* p, std::size_t n) {
  return Md5OfText(std::string_view(reinterpret_cast<const char*>(p), n));
}

volatile std::uint8_t g_sink;

template <typename Fn>
double TrialMBps(Fn fn, const std::vector<std::uint8_t>& data, long reps) {
  std::uint8_t acc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < reps; ++r) acc ^= fn(data.data(), data.size())[r & 15];
  const auto t1 = std::chrono::steady_clock::now();
  g_sink = acc;
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  return static_cast<double>(data.size()) * static_cast<double>(reps) / secs / 1e6;
}

struct TCase {
  const char* Name;
  std::size_t Size;
};

}  // namespace

int main() {
  constexpr TCase kCases[] = {{"64B", 64}, {"1KiB", 1024}, {"1MiB", 1 << 20}};
  constexpr int kPairs = 61;
  constexpr double kBytesPerTrial = 12e6;  // some 17 ms per trial

  double ratios[std::size(kCases)];
  for (std::size_t c = 0; c < std::size(kCases); ++c) {
    std::vector<std::uint8_t> data(kCases[c].Size);
    std::uint32_t x = 0x9e3779b9u + static_cast<std::uint32_t>(c);
    for (auto& byte : data) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(x >> 24);
    }
    if (OurMd5(data.data(), data.size()) != OpensslMd5(data.data(), data.size())) {
      std::printf("md5 digests differ at %s\n", kCases[c].Name);
      return 1;
    }

    const long reps = std::max(1L, static_cast<long>(kBytesPerTrial / kCases[c].Size));
    TrialMBps(OurMd5, data, reps / 4 + 1);  // warm up caches and clocks
    TrialMBps(OpensslMd5, data, reps / 4 + 1);
    double ours = 0, theirs = 0;
    std::vector<double> pairRatios;
    for (int t = 0; t < kPairs; ++t) {
      double o, s;
      if (t % 2 == 0) {
        o = TrialMBps(OurMd5, data, reps);
        s = TrialMBps(OpensslMd5, data, reps);
      } else {
        s = TrialMBps(OpensslMd5, data, reps);
        o = TrialMBps(OurMd5, data, reps);
      }
      ours = std::max(ours, o);
      theirs = std::max(theirs, s);
      pairRatios.push_back(o / s);
    }
    std::nth_element(pairRatios.begin(), pairRatios.begin() + kPairs / 2, pairRatios.end());
    ratios[c] = pairRatios[kPairs / 2];
    std::printf("md5 %-5s ours %8.1f MB/s   openssl %8.1f MB/s\n", kCases[c].Name, ours, theirs);
  }
  for (std::size_t c = 0; c < std::size(kCases); ++c)
    std::printf("md5 ratio ours/openssl %s: %.2f\n", kCases[c].Name, ratios[c]);
  return 0;
}
