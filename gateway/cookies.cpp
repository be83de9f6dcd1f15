// SPDX-License-Identifier: Apache-2.0
// Strategy: parsing follows RFC 6265 where the client's rules leave room;
// the store's layout is described in cookies.h.  Replacement keeps the old
// cookie's place, so "stored order" (the tie-break for equal paths in the
// Cookie header) is the order in which names first appeared.  Time comes in
// as a parameter: nothing here reads a clock.
#include "gateway/cookies.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <iterator>

#include "base/text.h"

namespace tarvik {

namespace {

bool IsIpAddress(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char addr[16];
  return inet_pton(AF_INET, h.c_str(), addr) == 1 || inet_pton(AF_INET6, h.c_str(), addr) == 1;
}

// --- Dates: the cookie-date algorithm of RFC 6265 section 5.1.1, which
// reads RFC 1123, RFC 850, asctime and the Netscape form alike because it
// looks for a time, a day, a month and a year among the tokens in any order.

bool IsDateDelimiter(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads minDigits..maxDigits digits at token[pos]; the byte after them, if
// any, must not be a digit.  Advances pos.
bool ReadDigits(std::string_view token, std::size_t& pos, int minDigits, int maxDigits, int& value) {
  int count = 0;
  value = 0;
  while (pos < token.size() && IsDigit(token[pos]) && count < maxDigits) {
    value = value * 10 + (token[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < minDigits) return false;
  return pos >= token.size() || !IsDigit(token[pos]);
}

bool ReadTime(std::string_view token, int& h, int& m, int& s) {
  std::size_t pos = 0;
  if (!ReadDigits(token, pos, 1, 2, h) || pos >= token.size() || token[pos] != ':') return false;
  ++pos;
  if (!ReadDigits(token, pos, 1, 2, m) || pos >= token.size() || token[pos] != ':') return false;
  ++pos;
  return ReadDigits(token, pos, 1, 2, s);
}

int ReadMonth(std::string_view token) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (text::EqualsIgnoreCase(token.substr(0, 3), kMonths[i])) return i + 1;
  }
  return 0;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string_view StripOneQuoteEachEnd(std::string_view s) {
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// RFC 6265 default-path: the request path up to, not including, its last
// "/"; "/" when that leaves nothing.  "/sdk/send" gives "/sdk", which is a
// prefix of the directory "/sdk/", so a cookie set by the send endpoint
// without a path comes back on the next send.
std::string DefaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  const std::size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

std::optional<TUnixTime> ParseMaxAge(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  if (negative) return -1;
  const auto v = text::ParseDecimal(s);
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;  // saturate
  return static_cast<TUnixTime>(*v);
}

}  // namespace

bool DomainCovers(std::string_view domain, std::string_view host) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  if (text::EqualsIgnoreCase(domain, host)) return true;
  if (host.size() <= domain.size() + 1) return false;
  if (host[host.size() - domain.size() - 1] != '.') return false;
  if (!text::EqualsIgnoreCase(host.substr(host.size() - domain.size()), domain)) return false;
  return !IsIpAddress(host);
}

std::optional<TUnixTime> ParseHttpDate(std::string_view s) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;

  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsDateDelimiter(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsDateDelimiter(s[j])) ++j;
    const std::string_view token = s.substr(i, j - i);
    i = j;
    if (token.empty()) continue;

    int h, m, sec, v;
    std::size_t pos = 0;
    if (!haveTime && ReadTime(token, h, m, sec)) {
      haveTime = true;
      hour = h;
      minute = m;
      second = sec;
    } else if (!haveDay && (pos = 0, ReadDigits(token, pos, 1, 2, v))) {
      haveDay = true;
      day = v;
    } else if (!haveMonth && (v = ReadMonth(token)) != 0) {
      haveMonth = true;
      month = v;
    } else if (!haveYear && (pos = 0, ReadDigits(token, pos, 2, 4, v))) {
      haveYear = true;
      year = v;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<TCookie> ParseSetCookie(std::string_view value, std::string_view requestHost,
                                      std::string_view requestPath, TUnixTime now) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t semi = value.find(';', start);
    pieces.push_back(text::Trim(value.substr(start, semi == std::string_view::npos ? semi : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }

  // A first piece without "=" is taken as a name with an empty value: it is
  // stored (and so can replace an older cookie of that name) but, having no
  // value, is never sent.
  const std::string_view first = pieces.front();
  const std::size_t eq = first.find('=');
  TCookie cookie;
  cookie.Name = text::Trim(first.substr(0, eq));
  if (eq != std::string_view::npos) cookie.Value = text::Trim(first.substr(eq + 1));
  if (cookie.Name.empty()) return std::nullopt;

  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<TUnixTime> expires;
  std::optional<TUnixTime> maxAge;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::string_view piece = pieces[k];
    const std::size_t aeq = piece.find('=');
    const std::string_view name = text::Trim(piece.substr(0, aeq));
    const std::string_view arg =
        aeq == std::string_view::npos ? std::string_view() : text::Trim(piece.substr(aeq + 1));
    if (text::EqualsIgnoreCase(name, "path")) {
      // An empty path counts as none, as in RFC 6265, rather than as the
      // empty prefix that would send the cookie everywhere.
      const std::string_view p = StripOneQuoteEachEnd(arg);
      if (!p.empty()) path = std::string(p);
    } else if (text::EqualsIgnoreCase(name, "expires")) {
      if (auto t = ParseHttpDate(arg)) expires = t;
    } else if (text::EqualsIgnoreCase(name, "domain")) {
      std::string_view d = arg;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) domain = text::ToLowerAscii(d);
    } else if (text::EqualsIgnoreCase(name, "max-age")) {
      if (auto a = ParseMaxAge(arg)) maxAge = a;
    } else if (text::EqualsIgnoreCase(name, "secure") && aeq == std::string_view::npos) {
      cookie.Secure = true;
    }
    // "version", "comment" and anything unknown carry nothing this client uses.
  }

  if (domain) {
    // Only one leading dot is dropped: "..example.com" names no domain, and
    // DomainCovers, which drops a dot itself, would take it for "example.com".
    if (domain->front() == '.' || !DomainCovers(*domain, requestHost)) return std::nullopt;
    cookie.Domain = std::move(*domain);
  } else {
    cookie.Domain = text::ToLowerAscii(requestHost);
  }
  cookie.Path = path ? std::move(*path) : DefaultPath(requestPath);
  if (expires) {
    cookie.Expires = expires;
  } else if (maxAge && *maxAge >= 0) {
    cookie.Expires = now > 0 && *maxAge > INT64_MAX - now ? INT64_MAX : now + *maxAge;
  }
  return cookie;
}

namespace {

// The index key: the domain (already lower case) and the lower-case name,
// the domain's length first so that no two pairs give the same key.
std::string Key(std::string_view domain, std::string_view name) {
  std::string key = std::to_string(domain.size());
  key += ':';
  key += domain;
  key += text::ToLowerAscii(name);
  return key;
}

}  // namespace

TCookieStore::TCookieStore(const TCookieStore& other) { *this = other; }

// Stored order and ages as in `other`: added in stored order, then each
// moved to the back of the age lists in age order.
TCookieStore& TCookieStore::operator=(const TCookieStore& other) {
  if (this == &other) return *this;
  Clear();
  for (const TEntry& e : other.entries_) Add(e.Cookie, e.Key);
  for (const TEntries::iterator& old : other.byAge_) {
    const TEntry& e = *byKey_.at(old->Key);
    TAgeList& domain = byDomain_.at(e.Cookie.Domain);
    byAge_.splice(byAge_.end(), byAge_, e.InAll);
    domain.splice(domain.end(), domain, e.InDomain);
  }
  return *this;
}

void TCookieStore::Clear() {
  entries_.clear();
  byKey_.clear();
  byAge_.clear();
  byDomain_.clear();
}

std::vector<TCookie> TCookieStore::Cookies() const {
  std::vector<TCookie> cookies;
  cookies.reserve(entries_.size());
  for (const TEntry& e : entries_) cookies.push_back(e.Cookie);
  return cookies;
}

void TCookieStore::Add(TCookie cookie, std::string key) {
  const auto entry = entries_.insert(entries_.end(), TEntry{std::move(cookie), std::move(key), {}, {}});
  byKey_.emplace(entry->Key, entry);
  entry->InAll = byAge_.insert(byAge_.end(), entry);
  TAgeList& domain = byDomain_[entry->Cookie.Domain];
  entry->InDomain = domain.insert(domain.end(), entry);
}

void TCookieStore::Erase(TEntries::iterator entry) {
  const auto domain = byDomain_.find(entry->Cookie.Domain);
  domain->second.erase(entry->InDomain);
  if (domain->second.empty()) byDomain_.erase(domain);
  byAge_.erase(entry->InAll);
  byKey_.erase(entry->Key);
  entries_.erase(entry);
}

void TCookieStore::Store(std::string_view setCookieValue, std::string_view requestHost,
                         std::string_view requestPath, TUnixTime now) {
  if (setCookieValue.size() > kMaxCookieBytes) return;
  std::optional<TCookie> cookie = ParseSetCookie(setCookieValue, requestHost, requestPath, now);
  if (!cookie) return;
  std::string key = Key(cookie->Domain, cookie->Name);
  if (const auto old = byKey_.find(key); old != byKey_.end()) {
    TEntry& e = *old->second;
    e.Cookie = std::move(*cookie);
    TAgeList& domain = byDomain_.at(e.Cookie.Domain);
    byAge_.splice(byAge_.end(), byAge_, e.InAll);
    domain.splice(domain.end(), domain, e.InDomain);
    return;
  }
  // Room for one more: the domain's oldest goes when the domain is full
  // (which leaves the domain's list non-empty), else the oldest of all when
  // the store is.
  if (const auto domain = byDomain_.find(cookie->Domain);
      domain != byDomain_.end() && domain->second.size() >= kMaxCookiesPerDomain) {
    Erase(domain->second.front());
  } else if (entries_.size() >= kMaxCookies) {
    Erase(byAge_.front());
  }
  Add(std::move(*cookie), std::move(key));
}

void TCookieStore::RemoveExpired(TUnixTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (it->Cookie.Expires && *it->Cookie.Expires <= now) Erase(it);
    it = next;
  }
}

std::string TCookieStore::HeaderFor(std::string_view host, std::string_view directory,
                                    bool secureChannel) const {
  std::vector<const TCookie*> chosen;
  for (const TEntry& e : entries_) {
    const TCookie& c = e.Cookie;
    // Kept on purpose: the path matches by bare prefix ("/sd" covers "/sdk/"), not RFC 6265's path-match.
    if ((secureChannel || !c.Secure) && !c.Value.empty() && directory.starts_with(c.Path) && DomainCovers(c.Domain, host)) {
      chosen.push_back(&c);
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const TCookie* a, const TCookie* b) { return a->Path.size() > b->Path.size(); });
  std::string header;
  for (const TCookie* c : chosen) {
    if (!header.empty()) header += "; ";
    header += c->Name;
    header += '=';
    header += c->Value;
  }
  return header;
}

}  // namespace tarvik
