// SPDX-License-Identifier: Apache-2.0
#include "gateway/cookies.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvik {
namespace {

TEST(DomainCovers, Table) {
  const struct {
    const char* Domain;
    const char* Host;
    bool Covers;
  } rows[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com", true},
      {"example.com", "gw.EXAMPLE.com", true},
      {".example.com", "gw.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "gwexample.com", false},
      {"gw.example.com", "example.com", false},
      {"example.com", "example.com.cn", false},
      {"", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"0.1", "10.0.0.1", false},
      {"::1", "::1", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DomainCovers(row.Domain, row.Host), row.Covers) << row.Domain << " / " << row.Host;
  }
}

TEST(ParseHttpDate, Formats) {
  const struct {
    const char* Text;
    std::optional<TUnixTime> Time;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},   // Netscape cookie form
      {"sun, 06 NOV 1994 08:49:37 gmt", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 01-Jan-70 00:00:00 GMT", 0},
      {"Tue, 01-Jan-69 00:00:00 GMT", 3124224000},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1500 08:49:37 GMT", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseHttpDate(row.Text), row.Time) << row.Text;
}

// Cookies set by replies from gw.example.com to /sdk/send at time 1000, then
// the Cookie header of a request to /sdk/ at a later time.
struct TStoreCase {
  const char* Name;
  std::vector<std::string> SetCookies;
  TUnixTime SendAt;
  std::string Header;
};

void PrintTo(const TStoreCase& c, std::ostream* os) { *os << c.Name; }

class CookieStore : public testing::TestWithParam<TStoreCase> {};

TEST_P(CookieStore, HeaderOfTheNextRequest) {
  const TStoreCase& c = GetParam();
  TCookieStore store;
  for (const std::string& v : c.SetCookies) store.Store(v, "gw.example.com", "/sdk/send", 1000);
  store.RemoveExpired(c.SendAt);
  EXPECT_EQ(store.HeaderFor("gw.example.com", "/sdk/"), c.Header);
  EXPECT_EQ(store.HeaderFor("other.example.org", "/sdk/"), "");
}

const char* kPast = "expires=Thu, 01 Jan 1970 00:00:01 GMT";
const char* kFuture = "expires=Fri, 01 Jan 2100 00:00:00 GMT";

INSTANTIATE_TEST_SUITE_P(
    Cases, CookieStore,
    testing::Values(
        TStoreCase{"root_path", {"sid=abc; path=/"}, 1000, "sid=abc"},
        TStoreCase{"no_path_applies_to_send_directory", {"sid=abc"}, 1000, "sid=abc"},
        TStoreCase{"path_is_case_sensitive_prefix",
                   {"a=1; path=/sdk", "b=2; path=/sdk/", "c=3; path=/SDK/", "d=4; path=/sdk/send", "e=5; path=/x"},
                   1000, "b=2; a=1"},
        TStoreCase{"longest_path_first_then_stored_order",
                   {"r1=1; path=/", "s=2; path=/sdk/", "r2=3; Path=/", "t=4; path=/sdk"}, 1000,
                   "s=2; t=4; r1=1; r2=3"},
        TStoreCase{"quoted_path", {"q=1; path=\"/sdk/\""}, 1000, "q=1"},
        TStoreCase{"secure_never_sent", {"s=1; secure", "t=2; Secure; path=/", "u=3"}, 1000, "u=3"},
        TStoreCase{"empty_value_never_sent", {"e=", "bare", "v=1"}, 1000, "v=1"},
        TStoreCase{"foreign_domain_dropped", {"x=1; domain=other.com", "y=2; domain=gw.example.com.cn"}, 1000, ""},
        TStoreCase{"parent_domain", {"x=1; domain=.EXAMPLE.com"}, 1000, "x=1"},
        TStoreCase{"expired", {std::string("old=1; ") + kPast}, 1000, ""},
        TStoreCase{"future_expiry", {std::string("new=1; ") + kFuture}, 1000, "new=1"},
        TStoreCase{"unreadable_expires_counts_as_absent", {"u=1; expires=soon", "w=2; expires=soon; max-age=5"},
                   1005, "u=1"},
        TStoreCase{"max_age_before_end", {"m=1; Max-Age=10"}, 1009, "m=1"},
        TStoreCase{"max_age_at_end", {"m=1; max-age=10"}, 1010, ""},
        TStoreCase{"max_age_zero", {"m=1; max-age=0"}, 1000, ""},
        TStoreCase{"max_age_negative_or_junk_ignored", {"m=1; max-age=-1", "n=2; max-age=ten"}, 99999999, "m=1; n=2"},
        TStoreCase{"expires_beats_max_age", {std::string("m=1; max-age=100000; ") + kPast}, 1000, ""},
        TStoreCase{"replaced_ignoring_case", {"SID=1; path=/", "a=0", "sid=2; path=/"}, 1000, "a=0; sid=2"},
        TStoreCase{"replaced_by_expired", {"sid=1", std::string("SID=x; ") + kPast}, 1000, ""},
        TStoreCase{"replaced_within_domain_ignoring_case", {"a=1; domain=Example.COM", "A=2; domain=example.com"},
                   1000, "A=2"},
        TStoreCase{"same_name_other_domain_kept", {"a=1", "a=2; domain=example.com"}, 1000, "a=1; a=2"},
        TStoreCase{"attributes_ignored_or_trimmed", {"  n = v=w  ;  Version=1 ; Comment=hi;  path = / "}, 1000,
                   "n=v=w"}),
    [](const testing::TestParamInfo<TStoreCase>& info) { return std::string(info.param.Name); });

TEST(CookieStore, StoredFields) {
  TCookieStore store;
  store.Store("a=1; Domain=.Example.com; Path=/p/; Secure; Max-Age=60", "gw.example.com", "/sdk/send", 100);
  store.Store("b=2", "GW.Example.com", "/a/b/c", 100);
  store.Store("=nameless", "gw.example.com", "/", 100);
  store.Store("", "gw.example.com", "/", 100);
  store.Store("c=3; domain=0.0.1", "127.0.0.1", "/", 100);
  store.Store("d=4", "127.0.0.1", "/", 100);
  const std::vector<TCookie> cookies = store.Cookies();
  ASSERT_EQ(cookies.size(), 3u);
  const TCookie& a = cookies[0];
  EXPECT_EQ(a.Domain, "example.com");
  EXPECT_EQ(a.Path, "/p/");
  EXPECT_TRUE(a.Secure);
  EXPECT_EQ(a.Expires, 160);
  const TCookie& b = cookies[1];
  EXPECT_EQ(b.Domain, "gw.example.com");
  EXPECT_EQ(b.Path, "/a/b");
  EXPECT_EQ(b.Expires, std::nullopt);
  EXPECT_EQ(store.HeaderFor("127.0.0.1", "/"), "d=4");
}

// ------------------------------------------------------------------ limits

struct TStep {
  std::string Host;
  std::string SetCookie;
};

// `count` cookies "<prefix><i>=1" from `host`, from `first` on.
std::vector<TStep> Many(const std::string& host, const std::string& prefix, int count, int first = 0,
                        const std::string& attributes = "; path=/") {
  std::vector<TStep> steps;
  for (int i = first; i < first + count; ++i) steps.push_back({host, prefix + std::to_string(i) + "=1" + attributes});
  return steps;
}

std::vector<TStep> Join(std::initializer_list<std::vector<TStep>> parts) {
  std::vector<TStep> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

// A Set-Cookie value of exactly `bytes` bytes.
std::string OfSize(const std::string& name, std::size_t bytes) {
  const std::string fixed = name + "=; path=/";
  return name + "=" + std::string(bytes - fixed.size(), 'v') + "; path=/";
}

struct TLimitCase {
  const char* Name;
  std::vector<TStep> Steps;
  std::size_t Size;
  // "domain name=value" of cookies that must be there, and that must not.
  std::vector<std::string> Kept, Dropped;
  // The first cookie in stored order, as "domain name=value".
  std::string First;
};

void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.Name; }

class CookieLimits : public testing::TestWithParam<TLimitCase> {};

TEST_P(CookieLimits, OldestGoesFirst) {
  const TLimitCase& c = GetParam();
  TCookieStore store;
  for (const TStep& step : c.Steps) store.Store(step.SetCookie, step.Host, "/sdk/send", 1000);
  const std::vector<TCookie> cookies = store.Cookies();
  EXPECT_EQ(store.Size(), c.Size);
  ASSERT_EQ(cookies.size(), c.Size);
  std::set<std::string> present;
  for (const TCookie& k : cookies) present.insert(k.Domain + " " + k.Name + "=" + k.Value.substr(0, 8));
  for (const std::string& k : c.Kept) EXPECT_TRUE(present.count(k)) << k;
  for (const std::string& k : c.Dropped) EXPECT_FALSE(present.count(k)) << k;
  if (!cookies.empty()) {
    EXPECT_EQ(cookies[0].Domain + " " + cookies[0].Name + "=" + cookies[0].Value.substr(0, 8), c.First);
  }

  // A copy keeps the order and the ages: the next cookies drop the same ones.
  const auto names = [](const TCookieStore& s) {
    std::vector<std::string> all;
    for (const TCookie& k : s.Cookies()) all.push_back(k.Domain + " " + k.Name);
    return all;
  };
  TCookieStore copy = store;
  for (TCookieStore* s : {&store, &copy}) {
    s->Store("next=1", "gw.example.com", "/sdk/send", 1000);
    s->Store("next=1", "h0.example.com", "/sdk/send", 1000);
  }
  EXPECT_EQ(names(copy), names(store));
}

const std::string kGw = "gw.example.com";

// 60 domains (hosts) of 50 cookies each: the store is full.
std::vector<TStep> FullStore() {
  std::vector<TStep> steps;
  for (int d = 0; d < 60; ++d) {
    std::string host = "h";  // built piecewise: GCC 12 warns falsely on literal + temporary
    host += std::to_string(d);
    host += ".example.com";
    const auto part = Many(host, "c", 50);
    steps.insert(steps.end(), part.begin(), part.end());
  }
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CookieLimits,
    testing::Values(
        TLimitCase{"value_of_4096_bytes_kept", {{kGw, OfSize("big", 4096)}}, 1, {"gw.example.com big=vvvvvvvv"}, {},
                   "gw.example.com big=vvvvvvvv"},
        TLimitCase{"value_over_4096_bytes_ignored_and_replaces_nothing",
                   {{kGw, "big=1; path=/"}, {kGw, OfSize("big", 4097)}}, 1, {"gw.example.com big=1"}, {},
                   "gw.example.com big=1"},
        TLimitCase{"domain_full_drops_its_oldest", Many(kGw, "c", 51), 50,
                   {"gw.example.com c1=1", "gw.example.com c50=1"}, {"gw.example.com c0=1"}, "gw.example.com c1=1"},
        TLimitCase{"replacement_in_a_full_domain_drops_nothing",
                   Join({Many(kGw, "c", 50), {{kGw, "C0=2; path=/"}}}), 50, {"gw.example.com C0=2", "gw.example.com c49=1"},
                   {}, "gw.example.com C0=2"},
        // Replaced, c0 is set anew: c1 is the oldest then, and c0 keeps its place.
        TLimitCase{"replaced_cookie_is_young_again",
                   Join({Many(kGw, "c", 50), {{kGw, "c0=2; path=/"}}, Many(kGw, "c", 1, 50)}), 50,
                   {"gw.example.com c0=2", "gw.example.com c50=1"}, {"gw.example.com c1=1"}, "gw.example.com c0=2"},
        TLimitCase{"dropped_name_comes_back_as_new", Join({Many(kGw, "c", 51), Many(kGw, "c", 1)}), 50,
                   {"gw.example.com c0=1", "gw.example.com c2=1"}, {"gw.example.com c1=1"}, "gw.example.com c2=1"},
        TLimitCase{"domains_counted_apart",
                   Join({Many(kGw, "c", 50), Many(kGw, "p", 51, 0, "; path=/; domain=example.com")}), 100,
                   {"gw.example.com c0=1", "example.com p50=1"}, {"example.com p0=1"}, "gw.example.com c0=1"},
        TLimitCase{"store_full_drops_the_oldest_of_all", Join({FullStore(), Many(kGw, "n", 2)}), 3000,
                   {"h0.example.com c2=1", "gw.example.com n1=1", "h59.example.com c49=1"},
                   {"h0.example.com c0=1", "h0.example.com c1=1"}, "h0.example.com c2=1"},
        TLimitCase{"store_full_new_cookie_in_a_full_domain_drops_that_domains_oldest",
                   Join({FullStore(), Many("h59.example.com", "n", 1)}), 3000,
                   {"h0.example.com c0=1", "h59.example.com n0=1"}, {"h59.example.com c0=1"}, "h0.example.com c0=1"}),
    [](const testing::TestParamInfo<TLimitCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvik
