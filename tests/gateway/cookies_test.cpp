#include "gateway/cookies.h"

#include <gtest/gtest.h>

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
  ASSERT_EQ(store.Cookies().size(), 3u);
  const TCookie& a = store.Cookies()[0];
  EXPECT_EQ(a.Domain, "example.com");
  EXPECT_EQ(a.Path, "/p/");
  EXPECT_TRUE(a.Secure);
  EXPECT_EQ(a.Expires, 160);
  const TCookie& b = store.Cookies()[1];
  EXPECT_EQ(b.Domain, "gw.example.com");
  EXPECT_EQ(b.Path, "/a/b");
  EXPECT_EQ(b.Expires, std::nullopt);
  EXPECT_EQ(store.HeaderFor("127.0.0.1", "/"), "d=4");
}

}  // namespace
}  // namespace tarvik
