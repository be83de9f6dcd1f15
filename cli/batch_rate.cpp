// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_rate.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/usage_error.h"

namespace tarvik::cli {
namespace {

// Digits with at most one '.' (at least one digit), then optionally 'e' or
// 'E', an optional sign and at least one digit.
bool IsDecimalNumber(std::string_view text) {
  std::size_t i = 0, digits = 0;
  bool dot = false;
  // Stops at the first character that cannot belong to the mantissa. In "1.2.3" that is the second
  // dot, which the exponent test then rejects; "5." and ".5" both pass, "." has no digit and
  // fails.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.' && !dot) dot = true;
    else break;
  }
  if (digits == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Reached with nothing left for "1e" and "1e+", which lack exponent digits.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

double ParseRate(const std::optional<std::string>& option) {
  if (!option) return 0;
  const std::string_view text = *option;
  double rate = 0;
  // The syntax check comes first because from_chars by itself would also take "inf", "nan" and a
  // minus sign.
  bool ok = text.size() <= 64 && IsDecimalNumber(text);
  if (ok) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    // "1e-999" fails here as out of range, and "0" fails on rate > 0.
    ok = error == std::errc() && end == text.data() + text.size() && std::isfinite(rate) && rate > 0 &&
         rate <= kMaxRate;
  }
  if (!ok)
    throw EUsageError("--rate needs a number of requests per second above 0 and at most 1e9, such as 20, "
                      "0.5 or 1e-3",
                      true);
  return rate;
}

TRateLimiter::TRateLimiter(double perSecond) : limited_(perSecond > 0) {
  if (!limited_) return;
  using TNanoseconds = std::chrono::nanoseconds;
  const double nanoseconds = 1e9 / perSecond;  // +inf for the smallest rates
  const auto longest = std::chrono::duration_cast<TNanoseconds>(TClock::duration::max()).count();
  // Saturating first keeps llround within its range, where its result is defined.
  if (!(nanoseconds < static_cast<double>(longest))) {
    interval_ = TClock::duration::max();
  } else {
    // A rate of 20 gives 50,000,000 ns. The floor of 1 keeps a rate far above kMaxRate from
    // rounding to no interval.
    const auto whole = std::max<TNanoseconds::rep>(1, std::llround(nanoseconds));
    interval_ = std::chrono::duration_cast<TClock::duration>(TNanoseconds(whole));
  }
}

// next_ starts at the clock's minimum, so the first call gets its slot. A refused call changes
// nothing and can be repeated.
std::optional<TRateLimiter::TClock::time_point> TRateLimiter::Take(TClock::time_point now) {
  if (!limited_) return std::nullopt;
  // The next slot counts from `now`, so a late start earns no burst: at 20 a second, a start at 70
  // ms puts the next at 120 ms, even if 50 ms was already allowed.
  if (now < next_) return next_;
  // now + interval_, saturated at the clock's end.
  next_ = interval_ > TClock::time_point::max() - now ? TClock::time_point::max() : now + interval_;
  return std::nullopt;
}

}  // namespace tarvik::cli
