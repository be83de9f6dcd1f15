// The client's cookie store: a plain value that is told the time, so that
// expiry is testable without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

class TCookieStore {
 public:
  // Stores the cookie of one Set-Cookie value; a cookie of the same name
  // (ignoring case) in the same domain is replaced.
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

  const std::vector<TCookie>& Cookies() const { return cookies_; }
  void Clear() { cookies_.clear(); }

 private:
  std::vector<TCookie> cookies_;
};

}  // namespace tarvik
