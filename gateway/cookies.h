// SPDX-License-Identifier: Apache-2.0
// The client's cookie store: a plain value that is told the time, so that
// expiry is testable without waiting.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

// Seconds since the Unix epoch, UTC.
using TUnixTime = std::int64_t;

struct TCookie {
  std::string Name;
  std::string Value;
  std::string Domain;   // lower case, no leading dot
  std::string Path;
  bool Secure = false;
  std::optional<TUnixTime> Expires;  // none: lasts for the run
};

// RFC 6265 domain-match: equal ignoring case, or the host ends with "." and
// the domain and is not an IP address.
bool DomainCovers(std::string_view domain, std::string_view host);

// An HTTP date (RFC 1123, RFC 850, asctime and the Netscape cookie form),
// taken as GMT; nullopt when it cannot be read.
std::optional<TUnixTime> ParseHttpDate(std::string_view text);

// Parses one Set-Cookie / Set-Cookie2 value as received from `requestHost`
// (whose path is `requestPath`) at time `now`.  nullopt when the value holds
// no cookie or its domain does not cover the host.
std::optional<TCookie> ParseSetCookie(std::string_view value, std::string_view requestHost,
                                      std::string_view requestPath, TUnixTime now);

// Strategy: the cookies in one list in stored order (the order in which
// their names first appeared: a replacement keeps its place, as RFC 6265
// keeps the creation time), beside an index by lower-case domain and name,
// and two lists by age (the time a cookie was last set, by its first
// Set-Cookie or a replacement): of all cookies, and of each domain's.
// Storing one cookie is so a parse, a few hash lookups and list splices,
// however many are stored, and the oldest cookie of a domain, or of all, is
// at the front of a list when one has to go.  Sending and expiry walk the
// stored list (at most kMaxCookies).
class TCookieStore {
 public:
  // RFC 6265 section 6.1's figures, taken as the limits.  A Set-Cookie
  // value (name, value and attributes as received) longer than
  // kMaxCookieBytes is ignored; a new cookie past kMaxCookiesPerDomain in its
  // domain drops that domain's oldest, past kMaxCookies the oldest of all
  // (oldest: set longest ago, a replacement counting as setting it anew).
  static constexpr std::size_t kMaxCookieBytes = 4096;
  static constexpr std::size_t kMaxCookiesPerDomain = 50;
  static constexpr std::size_t kMaxCookies = 3000;

  TCookieStore() = default;
  TCookieStore(const TCookieStore& other);
  TCookieStore& operator=(const TCookieStore& other);
  // A moved list keeps its iterators valid, and so the index.
  TCookieStore(TCookieStore&&) = default;
  TCookieStore& operator=(TCookieStore&&) = default;

  // Stores the cookie of one Set-Cookie value; a cookie of the same name
  // (ignoring case) in the same domain is replaced, keeping its place.
  void Store(std::string_view setCookieValue, std::string_view requestHost,
             std::string_view requestPath, TUnixTime now);
  // Drops every cookie whose expiry has come.
  void RemoveExpired(TUnixTime now);
  // The value of a "Cookie" header for a request to `host` whose directory
  // part is `directory` ("/sdk/"): "name=value" joined by "; ", longest
  // path first.  Cookies marked secure go only on a secure (TLS) request.
  // Empty when no cookie qualifies.
  std::string HeaderFor(std::string_view host, std::string_view directory,
                        bool secureChannel = false) const;

  // A copy of the cookies, in stored order.
  std::vector<TCookie> Cookies() const;
  std::size_t Size() const { return entries_.size(); }
  void Clear();

 private:
  struct TEntry;
  using TEntries = std::list<TEntry>;
  using TAgeList = std::list<TEntries::iterator>;  // oldest first
  struct TEntry {
    TCookie Cookie;
    std::string Key;              // see Key() in the source
    TAgeList::iterator InAll;     // its place in byAge_
    TAgeList::iterator InDomain;  // its place in byDomain_[Cookie.Domain]
  };

  void Add(TCookie cookie, std::string key);
  void Erase(TEntries::iterator entry);

  TEntries entries_;  // stored order
  std::unordered_map<std::string, TEntries::iterator> byKey_;
  TAgeList byAge_;
  std::unordered_map<std::string, TAgeList> byDomain_;
};

}  // namespace tarvik
