// SPDX-License-Identifier: Apache-2.0
// cookie_bench: the time to store distinct cookies in the client's store,
// in one domain (each new one past 50 drops that domain's oldest) and in
// as many domains as cookies (each new one past 3000 drops the oldest of
// all).  Storing one cookie must cost the same however many were stored:
// the ratio line is the time per cookie for 100,000 over that for 1,000
// (1.0: constant).
#include <chrono>
#include <cstdio>
#include <string>

#include "gateway/cookies.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds for `count` distinct cookies; `domains`: each its own host.
double StoreMany(int count, bool domains, std::size_t* stored) {
  tarvik::TCookieStore store;
  std::string value, host = "gw.example.com";
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    value = "sid" + std::to_string(i) + "=v" + std::to_string(i) + "; Path=/; Max-Age=3600";
    if (domains) host = "h" + std::to_string(i) + ".example.com";
    store.Store(value, host, "/sdk/send", 1'700'000'000);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *stored = store.Size();
  return seconds;
}

}  // namespace

int main() {
  double perCookie[2][2] = {};
  for (int d = 0; d < 2; ++d) {
    const bool domains = d == 1;
    int k = 0;
    for (int count : {1000, 100000}) {
      std::size_t stored = 0;
      double best = 1e9;
      for (int round = 0; round < 3; ++round) best = std::min(best, StoreMany(count, domains, &stored));
      perCookie[d][k++] = best / count;
      std::printf("cookies: %d distinct in %s: %.2f ms (%.3f us each), %zu kept\n", count,
                  domains ? "as many domains" : "one domain", best * 1e3, best / count * 1e6, stored);
    }
  }
  std::printf("cookie ratio time per cookie 100000/1000, one domain: %.2f\n", perCookie[0][1] / perCookie[0][0]);
  std::printf("cookie ratio time per cookie 100000/1000, many domains: %.2f\n", perCookie[1][1] / perCookie[1][0]);
  return 0;
}
