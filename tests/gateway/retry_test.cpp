// SPDX-License-Identifier: Apache-2.0
// Which failures are tried again, and the waits between tries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "gateway/errors.h"
#include "gateway/proxy.h"
#include "gateway/retry.h"
#include "gateway/tcp_connection.h"

namespace tarvik {
namespace {

using TPhase = ESocketError::TPhase;

// Two things decide: once the request was written no row is worth a retry, and otherwise the kind
// of failure counts. Code 10061 while connecting is retried when nothing was written and not when
// something was. The phase alone does not settle it, since 10060 and 10013 both come from Connect
// with opposite answers. Nor does a proxy status of 0: a closed connection is retried, an overlong
// reply is not.
TEST(Retry, OnlyFailuresThatLeftNothingSentAndMayPass) {
  struct {
    const char* Name;
    // A factory for an exception_ptr lets unrelated exception types share one table while each
    // keeps its own dynamic type.
    std::function<std::exception_ptr()> Failure;
    bool RequestWritten;
    bool Worth;
  } rows[] = {
      {"refused", [] { return std::make_exception_ptr(ESocketError(10061, TPhase::Connect)); }, false, true},
      {"name not found", [] { return std::make_exception_ptr(ESocketError(11001, TPhase::Resolve)); }, false, true},
      {"unreachable", [] { return std::make_exception_ptr(ESocketError(10051, TPhase::Connect)); }, false, true},
      {"no route", [] { return std::make_exception_ptr(ESocketError(10065, TPhase::Connect)); }, false, true},
      {"reset in the handshake", [] { return std::make_exception_ptr(ESocketError(10054, TPhase::Connect)); }, false, true},
      {"the connect limit", [] { return std::make_exception_ptr(EConnectTimeLimit(TTimeLimit::Connect)); }, false, true},
      {"the system's time-out", [] { return std::make_exception_ptr(ESocketError(10060, TPhase::Connect)); }, false, true},
      {"reset after bytes went out", [] { return std::make_exception_ptr(ESocketError(10054, TPhase::Send)); }, true, false},
      {"refused, yet written (cannot be)", [] { return std::make_exception_ptr(ESocketError(10061, TPhase::Connect)); }, true, false},
      {"family not supported", [] { return std::make_exception_ptr(ESocketError(10047, TPhase::Resolve)); }, false, false},
      {"access denied", [] { return std::make_exception_ptr(ESocketError(10013, TPhase::Connect)); }, false, false},
      {"certificate", [] { return std::make_exception_ptr(ETlsError("TLS certificate not accepted: expired", true)); }, false, false},
      {"handshake", [] { return std::make_exception_ptr(ETlsError("TLS handshake failed: x", true)); }, false, false},
      {"cancelled", [] { return std::make_exception_ptr(ECancelled(false)); }, false, false},
      {"tunnel 407", [] { return std::make_exception_ptr(EProxyError("HTTP/1.1 407 Proxy Authentication Required", 407)); }, false, false},
      {"tunnel 403", [] { return std::make_exception_ptr(EProxyError("HTTP/1.1 403 Forbidden", 403)); }, false, false},
      {"tunnel 502", [] { return std::make_exception_ptr(EProxyError("HTTP/1.1 502 Bad Gateway", 502)); }, false, true},
      {"tunnel 503", [] { return std::make_exception_ptr(EProxyError("HTTP/1.1 503 Service Unavailable", 503)); }, false, true},
      {"tunnel 504", [] { return std::make_exception_ptr(EProxyError("HTTP/1.1 504 Gateway Timeout", 504)); }, false, true},
      {"proxy closed before its reply", [] { return std::make_exception_ptr(EProxyError("Connection Closed Gracefully.", 0)); }, false, true},
      {"proxy reply too long", [] { return std::make_exception_ptr(EProxyError("Max line length exceeded.", 0)); }, false, false},
      {"407 from a forwarding proxy", [] { return std::make_exception_ptr(EHttpProtocolError("HTTP/1.1 407 X", 407, "")); }, false, false},
      {"a status failure", [] { return std::make_exception_ptr(EHttpProtocolError("HTTP/1.0 503 X", 503, "")); }, true, false},
      {"closed after the request", [] { return std::make_exception_ptr(EConnClosedGracefully()); }, true, false},
      {"something else", [] { return std::make_exception_ptr(std::runtime_error("x")); }, false, false},
  };
  for (const auto& row : rows) {
    try {
      // Rethrowing and catching by reference hands WorthRetrying the original derived object;
      // catching by value would slice it down to std::exception.
      std::rethrow_exception(row.Failure());
    } catch (const std::exception& e) {
      EXPECT_EQ(WorthRetrying(e, row.RequestWritten), row.Worth) << row.Name;
    }
  }
}

// The wait is 2^(retry-1) seconds, held to 600, then changed by a quarter of the jitter and held
// to 600 again. Retry 3 with jitter 0.5 gives 4 * 1.125 = 4.5. Retry 11 would be 1024, so it is
// cut to 600 first, and jitter -1 then makes 450; jitter 1 would make 750 and is cut back to 600.
// A jitter of -7 counts as -1, retry 0 counts as 1, and retry 1000 must not overflow.
TEST(Retry, BackoffDoublesFromASecondUpToTenMinutesJitteredByAQuarter) {
  const TRetryPolicy backoff{5, 0, 0};
  struct {
    int Retry;
    double Jitter, Seconds;
  } rows[] = {
      {1, 0, 1},     {2, 0, 2},      {3, 0, 4},      {10, 0, 512},  {11, 0, 600},   {12, 0, 600},
      {1000, 0, 600}, {1, -1, 0.75},  {1, 1, 1.25},   {3, 0.5, 4.5}, {11, 1, 600},   {11, -1, 450},
      {2, -7, 1.5},  {0, 0, 1},
  };
  for (const auto& row : rows)
    EXPECT_DOUBLE_EQ(RetryDelay(backoff, row.Retry, row.Jitter), row.Seconds) << row.Retry << " " << row.Jitter;
  // A nonzero second field is a fixed wait: it neither doubles nor takes jitter, so even jitter 1
  // leaves 3 and not 3.75.
  const TRetryPolicy fixed{5, 3, 0};
  for (const int retry : {1, 2, 20}) EXPECT_DOUBLE_EQ(RetryDelay(fixed, retry, 1), 3);
}

// The arguments after the policy are the retry's number, counted from 1, the seconds already spent
// and the wait before the retry.
TEST(Retry, NoTryPastTheCountOrTheTime) {
  const TRetryPolicy three{3, 0, 0};
  EXPECT_FALSE(RetryAllowed(three, 0, 0, 1));
  EXPECT_TRUE(RetryAllowed(three, 1, 0, 1));
  // A third field of 0 means no time limit, so even a million seconds spent does not matter; only
  // the count of 3 does.
  EXPECT_TRUE(RetryAllowed(three, 3, 1e6, 600));
  EXPECT_FALSE(RetryAllowed(three, 4, 0, 1));
  // A default policy allows no retry at all.
  EXPECT_FALSE(RetryAllowed(TRetryPolicy{}, 1, 0, 1));
  const TRetryPolicy timed{10, 0, 5};
  // The time spent and the wait are added: 2 + 3 = 5 just meets the limit and is allowed, while
  // 2.5 + 3 = 5.5 is past it.
  EXPECT_TRUE(RetryAllowed(timed, 2, 2, 3));
  EXPECT_FALSE(RetryAllowed(timed, 2, 2.5, 3)) << "would start after the limit";
}

}  // namespace
}  // namespace tarvik
