// SPDX-License-Identifier: Apache-2.0
// Trying a send again that cannot have been delivered: which failures may
// pass on a later try, and how long to wait before it.
//
// Only a failure where no byte of the request went out is ever tried
// again, and of those only the kind that may pass by itself: the name did
// not resolve, the connection was refused, reset or timed out, the
// network or host was unreachable, a proxy could not be reached or could
// not reach the gateway (502, 503, 504 to its CONNECT), or closed before it
// answered.  A certificate or handshake that was refused, a proxy that
// wants credentials or forbids the gateway, a cancel, a family that the
// address does not have: each is final, as another try would fail alike.
//
// The wait before try n + 1 (n = 1, 2, ...) is the fixed delay when one is
// set, else 1 s doubling with each try up to 10 min, jittered by up to a
// quarter either way so that many senders that failed together do not
// come back together.  No try starts once MaxTime has passed since the
// first began.
#pragma once

#include <chrono>
#include <exception>

namespace tarvik {

struct TRetryPolicy {
  int Retries = 0;          // tries after the first; 0: none
  double FixedDelay = 0;    // seconds between tries; 0: the backoff
  double MaxTime = 0;       // seconds from the first try's start; 0: no limit

  bool operator==(const TRetryPolicy&) const = default;
};

inline constexpr double kFirstRetryDelay = 1;       // seconds
inline constexpr double kLongestRetryDelay = 600;   // seconds
inline constexpr double kRetryJitter = 0.25;        // of the delay, either way

// Whether an exchange that failed with `failure` may be tried again:
// `requestWritten` false (nothing reached the gateway) and a failure of the
// passing kind above.
bool WorthRetrying(const std::exception& failure, bool requestWritten);

// Seconds to wait before try `retry` + 1 (`retry` from 1).  `jitter` in
// [-1, 1] scales the backoff by 1 + jitter * kRetryJitter; a fixed delay
// is kept as it is.
double RetryDelay(const TRetryPolicy& policy, int retry, double jitter);

// Whether try `retry` + 1 may start `delay` seconds from now, `elapsed`
// seconds after the first try began.
bool RetryAllowed(const TRetryPolicy& policy, int retry, double elapsed, double delay);

}  // namespace tarvik
