// SPDX-License-Identifier: Apache-2.0
#include "gateway/endpoint.h"

#include <algorithm>
#include <arpa/inet.h>
#include <stdexcept>

#include "gateway/errors.h"
#include "base/text.h"

namespace tarvik {

// Splits endpoint text into its parts and puts them together again. ParseEndpoint narrows one view
// step by step, from scheme and fragment to authority, path and query, and copies the pieces into
// a TEndpoint. The TEndpoint methods go the other way: Url builds on HostHeader, and both
// HostHeader and HostPort build on UrlHost, which restores the brackets that parsing took off.
// ParseHostAndPort is a separate, stricter parser for a bare address, with its own exception type.
std::string UrlHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

std::string TEndpoint::UrlHost() const { return tarvik::UrlHost(Host); }

std::string TEndpoint::HostHeader() const {
  // Port 443 is left out only when Secure is set: a secure endpoint on port 80 still gives
  // "host:80".
  return Port == (Secure ? 443 : 80) ? UrlHost() : HostPort();
}

std::string TEndpoint::HostPort() const { return UrlHost() + ":" + std::to_string(Port); }

std::string TEndpoint::Url() const { return (Secure ? "https://" : "http://") + HostHeader() + Target(); }

namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

THostAndPort ParseHostAndPort(std::string_view authority) {
  const auto bad = [](const std::string& why) { return std::invalid_argument(why); };
  if (authority.empty()) throw bad("the host is missing");
  std::string_view host, port;
  bool hasPort = false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad("the IPv6 address lacks its closing ]");
    // For "[::1]:8080" close is 4, so the three characters from index 1 give "::1".
    host = authority.substr(1, close - 1);
    if (host.empty()) throw bad("the host is missing");
    // Checked before inet_pton, which would stop at a NUL.
    in6_addr ipv6{};
    // A zone suffix as in "fe80::1%eth0" is refused here, since "%" is not in the set. The copy
    // gives inet_pton the terminating NUL that a view lacks.
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        inet_pton(AF_INET6, std::string(host).c_str(), &ipv6) != 1)
      throw bad("[" + std::string(host) + "] is not an IPv6 address");
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw bad("after an IPv6 address in brackets only :PORT may follow");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    // Without brackets "::1:8080" could be an address or an address with a port, so a second colon
    // is refused; the find below then meets the only one.
    if (std::count(authority.begin(), authority.end(), ':') > 1)
      throw bad("an IPv6 address goes in brackets, as in [::1]:8080");
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host.empty()) throw bad("the host is missing");
    if (!std::all_of(host.begin(), host.end(), IsHostChar))
      throw bad("the host may hold only letters, digits, '-', '_' and '.'");
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  THostAndPort result;
  result.Host = std::string(host);
  // hasPort tells "host:" from "host": the first has its empty port checked, the second leaves
  // Port unset.
  if (hasPort) {
    const std::optional<std::uint64_t> value = port.size() <= 5 ? text::ParseDecimal(port) : std::nullopt;
    if (!value || *value < 1 || *value > 65535) throw bad("the port must be a number from 1 to 65535");
    result.Port = static_cast<int>(*value);
  }
  return result;
}

TEndpoint ParseEndpoint(std::string_view url) {
  TEndpoint ep;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, schemeEnd);
    if (text::EqualsIgnoreCase(scheme, "https")) {
      ep.Secure = true;
      // Set before the authority is read, so that a port in the URL can replace it.
      ep.Port = 443;
    } else if (!text::EqualsIgnoreCase(scheme, "http")) {
      throw EIdException("Unknown Protocol");
    }
    url.remove_prefix(schemeEnd + 3);
  }

  // Cut before the authority is sought, so "host#x/y" gives the host "host", not "host#x".
  const std::size_t fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);

  const std::size_t authorityEnd = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view() : url.substr(authorityEnd);

  // Only the authority is searched, so an "@" in the path or query stays; with several, the last
  // one counts.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);  // no credentials are used

  // A bracketed IPv6 literal keeps its colons out of the port search.
  std::size_t portColon = std::string_view::npos;
  const std::size_t closeBracket = authority.find(']');
  const bool bracketed = !authority.empty() && authority.front() == '[' && closeBracket != std::string_view::npos;
  if (bracketed) {
    if (closeBracket + 1 < authority.size() && authority[closeBracket + 1] == ':') portColon = closeBracket + 1;
  } else {
    portColon = authority.rfind(':');
  }
  if (portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    // An empty port, as in "host:", keeps the scheme's default, and the colon is still cut off
    // below.
    if (!port.empty()) {
      const std::optional<std::uint64_t> p = text::ParseDecimal(port);
      if (!p || *p == 0 || *p > 65535) throw EIdException("Invalid Port");
      ep.Port = static_cast<int>(*p);
    }
    authority = authority.substr(0, portColon);
  }
  // "[::1]" is the address ::1; "[a]b" stays a name as it is written.
  if (bracketed && closeBracket + 1 == authority.size()) authority = authority.substr(1, closeBracket - 1);
  ep.Host = std::string(authority);

  // Split off first, so a "/" in the query cannot pass for the path's last: "/a/b?x=/c" gives
  // "/a/", "b" and "?x=/c".
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) ep.Query = std::string(rest.substr(q));
  if (path.empty()) path = "/";
  // Always found, since the path here starts with "/".
  const std::size_t slash = path.rfind('/');
  ep.Directory = std::string(path.substr(0, slash + 1));
  ep.Document = std::string(path.substr(slash + 1));
  return ep;
}

}  // namespace tarvik
