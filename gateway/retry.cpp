// SPDX-License-Identifier: Apache-2.0
#include "gateway/retry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gateway/errors.h"
#include "gateway/proxy.h"

namespace tarvik {

namespace {

// Socket errors that a later try may not meet: the network, the host or
// the name may come back; "Access denied.", "Address family not
// supported" and the like will not.
bool PassingSocketError(int number) {
  switch (number) {
    case 10024:  // too many open files
    case 10050:  // network is down
    case 10051:  // network is unreachable
    case 10052:  // net dropped connection or reset
    case 10053:  // software caused connection abort
    case 10054:  // connection reset by peer
    case 10055:  // no buffer space available
    case 10060:  // connection timed out
    case 10061:  // connection refused
    case 10064:  // host is down
    case 10065:  // no route to host
    case 11001:  // host not found (or no name server reachable)
      return true;
    default:
      return false;
  }
}

}  // namespace

bool WorthRetrying(const std::exception& failure, bool requestWritten) {
  if (requestWritten) return false;
  if (dynamic_cast<const ECancelled*>(&failure) != nullptr) return false;
  if (const auto* proxy = dynamic_cast<const EProxyError*>(&failure)) {
    const int code = proxy->Code();
    if (code == 0) return std::strcmp(proxy->what(), "Connection Closed Gracefully.") == 0;
    return code == 502 || code == 503 || code == 504;
  }
  if (const auto* socket = dynamic_cast<const ESocketError*>(&failure)) return PassingSocketError(socket->Number());
  return false;
}

double RetryDelay(const TRetryPolicy& policy, int retry, double jitter) {
  if (policy.FixedDelay > 0) return policy.FixedDelay;
  const int doublings = std::clamp(retry - 1, 0, 30);
  const double base = std::min(kLongestRetryDelay, kFirstRetryDelay * std::ldexp(1.0, doublings));
  const double scaled = base * (1 + std::clamp(jitter, -1.0, 1.0) * kRetryJitter);
  return std::min(kLongestRetryDelay, scaled);
}

bool RetryAllowed(const TRetryPolicy& policy, int retry, double elapsed, double delay) {
  if (retry < 1 || retry > policy.Retries) return false;
  return !(policy.MaxTime > 0) || elapsed + delay <= policy.MaxTime;
}

}  // namespace tarvik
