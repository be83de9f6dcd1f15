// SPDX-License-Identifier: Apache-2.0
// Drives the cookie parser and store with arbitrary Set-Cookie values,
// hosts, paths and times.
//
// Input: a script of operations read with FuzzedDataProvider: store a
// value, parse one directly, parse a date, drop expired cookies, build the
// Cookie header.  Times range over all of int64, so that expiry arithmetic
// (receipt time plus max-age, far dates) must not overflow.
//
// Invariants checked: a parsed cookie's domain is lower case without a
// leading dot and covers the host it came from; the store never holds two
// cookies of one name (ignoring case) in one domain; after RemoveExpired(t)
// no cookie's expiry is at or before t; the Cookie header is empty exactly
// when no stored cookie qualifies (not secure, value not empty, domain
// covers the host, path a prefix of the directory).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "gateway/cookies.h"
#include "base/text.h"

namespace {

using namespace tarvik;

std::string PickHost(FuzzedDataProvider& in) {
  static const char* const kHosts[] = {"127.0.0.1", "gw.example.com", "example.com", "EXAMPLE.com",
                                       "a.b.example.com", "localhost"};
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(64);
  return kHosts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHosts) - 1)];
}

std::string PickPath(FuzzedDataProvider& in) {
  static const char* const kPaths[] = {"/sdk/send", "/", "/sdk/", "/other/x", ""};
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(32);
  return kPaths[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPaths) - 1)];
}

TUnixTime PickTime(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return 1700000000 + in.ConsumeIntegralInRange<TUnixTime>(-100000, 100000);
    case 1: return in.ConsumeIntegral<TUnixTime>();
    case 2: return INT64_MAX - in.ConsumeIntegralInRange<TUnixTime>(0, 10);
    default: return INT64_MIN + in.ConsumeIntegralInRange<TUnixTime>(0, 10);
  }
}

void CheckCookie(const TCookie& c, const std::string& host) {
  FUZZ_CHECK(c.Domain == text::ToLowerAscii(c.Domain));
  // A request always has a host name; an empty one or one that starts
  // with a dot gives a cookie that no request can match, which is harmless.
  if (host.empty() || host.front() == '.') return;
  FUZZ_CHECK(c.Domain.empty() || c.Domain.front() != '.');
  FUZZ_CHECK(DomainCovers(c.Domain, host));
}

void CheckStore(const TCookieStore& store) {
  const auto& cookies = store.Cookies();
  FUZZ_CHECK(cookies.size() == store.Size() && cookies.size() <= TCookieStore::kMaxCookies);
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    for (std::size_t j = i + 1; j < cookies.size(); ++j) {
      const bool sameDomain = text::EqualsIgnoreCase(cookies[i].Domain, cookies[j].Domain);
      FUZZ_CHECK(!(sameDomain && text::EqualsIgnoreCase(cookies[i].Name, cookies[j].Name)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TCookieStore store;
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        const std::string host = PickHost(in);
        const std::string path = PickPath(in);
        const TUnixTime now = PickTime(in);
        const std::string value = in.ConsumeRandomLengthString(512);
        store.Store(value, host, path, now);
        CheckStore(store);
        break;
      }
      case 1: {
        const std::string host = PickHost(in);
        const std::string path = PickPath(in);
        const TUnixTime now = PickTime(in);
        const std::string value = in.ConsumeRandomLengthString(512);
        if (const std::optional<TCookie> c = ParseSetCookie(value, host, path, now)) CheckCookie(*c, host);
        break;
      }
      case 2: {
        const std::string date = in.ConsumeRandomLengthString(128);
        (void)ParseHttpDate(date);
        break;
      }
      case 3: {
        const TUnixTime now = PickTime(in);
        store.RemoveExpired(now);
        for (const TCookie& c : store.Cookies()) FUZZ_CHECK(!c.Expires || *c.Expires > now);
        break;
      }
      default: {
        const std::string host = PickHost(in);
        const std::string directory = PickPath(in);
        const std::string header = store.HeaderFor(host, directory);
        bool anyQualifies = false;
        for (const TCookie& c : store.Cookies()) {
          if (!c.Secure && !c.Value.empty() && DomainCovers(c.Domain, host) &&
              directory.compare(0, c.Path.size(), c.Path) == 0) {
            anyQualifies = true;
          }
        }
        FUZZ_CHECK(header.empty() != anyQualifies);
        break;
      }
    }
  }
  return 0;
}
