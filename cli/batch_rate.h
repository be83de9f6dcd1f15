// SPDX-License-Identifier: Apache-2.0
// --rate: at most R record starts a second, for any R from the smallest
// positive number to 1e9.
//
// Strategy: the limiter is a schedule and holds no lock and no clock: it is
// told the time and answers "start now" (taking the slot) or "not before
// T", so that the run waits on its own condition variable, where a stop
// wakes it, and tests need no sleeping.  The interval is worked out in
// floating point and saturates: a rate so small that the next start lies
// beyond the clock's range waits for ever (until the run is stopped), and
// the largest rates leave a nanosecond between starts, which limits nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::cli {

inline constexpr double kMaxRate = 1e9;

// The requests per second of --rate (0 when not given): digits with at
// most one '.', and an optional exponent ("1e9", "2.5E-3"), above 0 and at
// most kMaxRate.  Throws EUsageError for anything else (0, a sign, inf,
// nan, a number too small to be told from 0).
double ParseRate(const std::optional<std::string>& option);

class TRateLimiter {
 public:
  using TClock = std::chrono::steady_clock;

  // perSecond 0: no limit.
  explicit TRateLimiter(double perSecond);

  // nullopt: a record may start at `now`, and its slot is taken; else the
  // time from which one may start.
  std::optional<TClock::time_point> Take(TClock::time_point now);

  TClock::duration Interval() const { return interval_; }

 private:
  bool limited_ = false;
  TClock::duration interval_{0};
  TClock::time_point next_ = TClock::time_point::min();
};

}  // namespace tarvik::cli
