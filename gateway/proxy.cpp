// SPDX-License-Identifier: Apache-2.0
#include "gateway/proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "base/text.h"
#include "base/wipe.h"
#include "gateway/endpoint.h"
#include "gateway/tcp_connection.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

// Chooses, parses and uses an HTTP proxy. ChooseProxy picks a proxy URL from the caller's setting
// or the environment and gives none when NoProxyCovers matches the gateway. ParseProxyUrl turns
// such a URL into a TProxy, undoing the percent encoding of its credentials, and Authorization
// encodes them again as a header value of the kind OpenTunnel sends. OpenTunnel needs a TCP
// connection on which nothing else has been sent, and returns only when the proxy has agreed and
// not a byte beyond its reply head was read.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" as the byte; false for a "%" without two hex digits.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      AppendSecret(out, text[i]);
      continue;
    }
    // A digit past the end counts as -1, so "%4" at the end fails just as "%zz" does. "%40" gives
    // 4 * 16 + 0 = 64, an "@". On failure `out` keeps what was decoded before.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    AppendSecret(out, static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four digits for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8. The size
  // is exact, so `out` does not reallocate and leave part of a credential in freed memory.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  // One byte left gives two digits and "==", two give three digits and "=". "M" (77) becomes
  // digits 19 and 16, "TQ==".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += two ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// An address literal of either family: its family and 16 bytes (4 used
// for IPv4); 0 for a name.
int ParseAddress(std::string_view text, unsigned char (&bytes)[16]) {
  std::memset(bytes, 0, sizeof bytes);
  // The filter also keeps out a NUL, at which c_str() would end the text early. A name such as
  // "face" passes it but fails both inet_pton calls, so it still gives 0.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return 0;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) return AF_INET;
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

bool SamePrefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = text::ToLowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // ".localhost" is 10 characters, so the size test asks for at least one more in front of it.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  unsigned char bytes[16];
  const int family = ParseAddress(host, bytes);
  if (family == AF_INET) return bytes[0] == 127;
  if (family == AF_INET6) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, kLoopback, 16) == 0;
  }
  return false;
}

// "user:****@" for whatever stands before the "@", so that a message never
// shows a password.
std::string Redacted(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(url.substr(0, start)) + "****" + std::string(url.substr(at));
}

}  // namespace

TProxy& TProxy::operator=(const TProxy& other) {
  // Without this test a self-assignment would wipe the very strings it is about to copy. The old
  // credentials are wiped first because assigning may free or only partly overwrite their storage.
  if (this == &other) return *this;
  Wipe(User);
  Wipe(Password);
  Host = other.Host;
  Port = other.Port;
  HasCredentials = other.HasCredentials;
  User = other.User;
  Password = other.Password;
  return *this;
}

TProxy::~TProxy() {
  Wipe(User);
  Wipe(Password);
}

std::string TProxy::HostPort() const { return UrlHost(Host) + ":" + std::to_string(Port); }

std::string TProxy::Authorization() const {
  if (!HasCredentials) return {};
  std::string pair;
  // Both reserves here cover the full length, so appending leaves no stray copy of the credentials
  // behind. The returned value still contains them in readable form, and wiping it is up to the
  // caller.
  pair.reserve(User.size() + 1 + Password.size());
  pair += User;
  pair += ':';
  pair += Password;
  std::string encoded = Base64(pair);
  Wipe(pair);
  std::string value;
  value.reserve(6 + encoded.size());
  value += "Basic ";
  value += encoded;
  Wipe(encoded);
  return value;
}

TProxy ParseProxyUrl(std::string_view url) {
  const auto bad = [url](const std::string& why) {
    return std::invalid_argument("invalid proxy \"" + Redacted(url) + "\": " + why);
  };
  if (url.empty()) throw bad("it is empty");
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (text::EqualsIgnoreCase(name, "https"))
      throw bad("only http:// proxies are supported (the tunnel to an https gateway is encrypted all the same)");
    if (!text::EqualsIgnoreCase(name, "http")) throw bad("only http:// proxies are supported");
    rest.remove_prefix(scheme + 3);
  }
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") throw bad("a proxy takes no path");
    rest = rest.substr(0, slash);
  }
  TProxy proxy;
  // The last "@" ends the credentials and the first ":" splits them: "joe:a:b@host" gives user
  // "joe" and password "a:b". Without a ":" the password stays empty, and HasCredentials is set
  // all the same.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    if (!PercentDecode(userInfo.substr(0, colon), proxy.User))
      throw bad("the user name has a % without two hexadecimal digits");
    if (colon != std::string_view::npos && !PercentDecode(userInfo.substr(colon + 1), proxy.Password))
      throw bad("the password has a % without two hexadecimal digits");
    proxy.HasCredentials = true;
    rest.remove_prefix(at + 1);
  }
  if (rest.empty()) throw bad("the host is missing");

  try {
    THostAndPort hostAndPort = ParseHostAndPort(rest);
    proxy.Host = std::move(hostAndPort.Host);
    // Without a port in the URL, the one TProxy starts with stays.
    if (hostAndPort.Port) proxy.Port = *hostAndPort.Port;
  } catch (const std::invalid_argument& e) {
    throw bad(e.what());
  }
  return proxy;
}

// Entries are separated by commas, spaces or tabs and may be "*", an address, an address with a
// prefix length, or a domain. Host and entries are compared in lower case and without a final dot
// on names. An entry that makes no sense is skipped, not reported.
bool NoProxyCovers(std::string_view list, std::string_view host) {
  std::string name = text::ToLowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  unsigned char hostBytes[16];
  const int hostFamily = ParseAddress(name, hostBytes);

  std::size_t pos = 0;
  while (pos < list.size()) {
    // The last entry has no separator behind it; without the min, npos + 1 would wrap `pos` to 0
    // and the loop would never end.
    const std::size_t end = std::min(list.find_first_of(", \t", pos), list.size());
    std::string entry = text::ToLowerAscii(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Brackets go so that "[::1]" parses as an address.
    entry.erase(std::remove_if(entry.begin(), entry.end(), [](char c) { return c == '[' || c == ']'; }),
                entry.end());

    std::string_view address = entry;
    std::optional<std::uint64_t> bits;
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      address = std::string_view(entry).substr(0, slash);
      bits = text::ParseDecimal(std::string_view(entry).substr(slash + 1));
      if (!bits) continue;
    }
    unsigned char bytes[16];
    const int family = ParseAddress(address, bytes);
    if (family != 0) {
      if (family != hostFamily) continue;
      const unsigned width = family == AF_INET ? 32 : 128;
      // Checked while still 64 bits wide, so the cast below cannot cut a huge number down to a
      // valid one.
      if (bits && *bits > width) continue;
      if (SamePrefix(bytes, hostBytes, bits ? static_cast<unsigned>(*bits) : width)) return true;
      continue;
    }
    if (bits || hostFamily != 0) continue;  // a name with "/bits", or a name against an address
    std::string_view domain = entry;
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty()) continue;
    if (name == domain) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// An empty Url in the result means a direct connection. A `proxy` that is set keeps the proxy
// variables from being consulted, and an empty one turns proxying off.
TProxyChoice ChooseProxy(const TEndpoint& gateway, const std::optional<std::string>& proxy,
                         std::string_view proxySource, const std::optional<std::string>& noProxy,
                         const TGetEnv& getEnv) {
  const auto variable = [&getEnv](const char* name) -> std::optional<std::string_view> {
    const char* value = getEnv ? getEnv(name) : nullptr;
    // An empty variable counts as unset, so the search moves on to the next name.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
  };
  TProxyChoice choice;
  if (proxy) {
    if (proxy->empty()) return {};
    choice = {*proxy, std::string(proxySource)};
  } else {
    static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // HTTP_PROXY is left out: under CGI that name carries the request's own "Proxy" header.
    static constexpr const char* kForHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const auto find = [&](const auto& names) {
      for (const char* name : names) {
        if (const auto value = variable(name)) return TProxyChoice{std::string(*value), name};
      }
      return TProxyChoice{};
    };
    choice = gateway.Secure ? find(kForHttps) : find(kForHttp);
    // Loopback gateways bypass only a proxy found in the environment; one passed in `proxy`
    // applies to them too, unless the no-proxy list covers them.
    if (choice.Url.empty() || IsLoopbackHost(gateway.Host)) return {};
  }
  std::string_view list;
  // A list that is passed in, even an empty one, replaces both variables.
  if (noProxy) {
    list = *noProxy;
  } else if (const auto value = variable("no_proxy")) {
    list = *value;
  } else if (const auto upper = variable("NO_PROXY")) {
    list = *upper;
  }
  if (NoProxyCovers(list, gateway.Host)) return {};
  return choice;
}

namespace {

constexpr std::size_t kMaxTunnelReplyBytes = 64 * 1024;

// The status code of a status line: the digits after its first space.
int StatusCode(std::string_view line) {
  // "HTTP/1.1 200 Connection established" gives 200. Without a space, or with a code that is not
  // three digits long, the result is -1, which OpenTunnel refuses like any other code outside 200
  // to 299.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return -1;
  std::string_view rest = text::Trim(line.substr(space + 1));
  rest = rest.substr(0, rest.find(' '));
  const std::optional<std::uint64_t> code = rest.size() == 3 ? text::ParseDecimal(rest) : std::nullopt;
  return code ? static_cast<int>(*code) : -1;
}

}  // namespace

void OpenTunnel(TTcpConnection& tcp, const TEndpoint& gateway, std::string_view authorization,
                const std::function<void(TTraceDirection, std::string_view)>& trace) {
  tcp.Control().Connecting = true;  // the tunnel is part of connecting
  const std::string target = gateway.HostPort();
  std::string request;
  // The fixed text takes 52 bytes at most, so the 64 suffice and the request never reallocates,
  // which would leave a copy of the authorization that the guard below cannot reach.
  request.reserve(64 + 2 * target.size() + authorization.size());
  request += "CONNECT ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += target;
  request += "\r\n";
  if (!authorization.empty()) {
    request += "Proxy-Authorization: ";
    request += authorization;
    request += "\r\n";
  }
  request += "\r\n";
  const TWipeGuard wipeRequest(request);
  tcp.WriteAhead(request);
  if (trace) trace(TTraceDirection::Sent, request);

  // The reply's head, up to its empty line.  Nothing may follow it before
  // the client speaks: bytes past it would belong to no one.
  std::string reply;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    std::size_t n = 0;
    try {
      n = tcp.Read(buffer, sizeof buffer, -1);
    } catch (const ESocketError& e) {
      // Bytes of the CONNECT may count as written, so such an error is thrown anew with the same
      // number but as a failure to connect.
      if (!e.RequestWritten()) throw;
      throw ESocketError(e.Number(), TPhase::Connect);  // the gateway has seen nothing
    }
    if (n == 0) {
      if (trace && !reply.empty()) trace(TTraceDirection::Received, reply);
      throw EProxyError("Connection Closed Gracefully.", 0);
    }
    reply.append(buffer, n);
    // Searching the whole reply after each read finds an end split across two reads, and the
    // earlier of the two forms wins. "HTTP/1.1 200 OK" with "\r\n\r\n" at offset 15 gives headEnd
    // 19.
    for (const std::string_view end : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
      const std::size_t at = reply.find(end);
      if (at != std::string::npos) headEnd = std::min(headEnd, at + end.size());
    }
    // Tested only after a read that did not complete the head, so a reply can reach 65536 + 4096
    // bytes before it is refused.
    if (headEnd == std::string::npos && reply.size() > kMaxTunnelReplyBytes) {
      if (trace) trace(TTraceDirection::Received, reply);
      throw EProxyError("Max line length exceeded.", 0);
    }
  }
  if (trace) trace(TTraceDirection::Received, std::string_view(reply).substr(0, headEnd));
  std::string_view statusLine = std::string_view(reply).substr(0, reply.find('\n'));
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.remove_suffix(1);
  const int code = StatusCode(statusLine);
  if (code < 200 || code > 299) throw EProxyError(std::string(statusLine), code);
  // Such bytes have already left the connection, so whoever reads the tunnel next would start in
  // the middle of the stream.
  if (headEnd != reply.size()) throw EProxyError("the proxy sent bytes ahead of the tunnel: " + std::string(statusLine), code);
}

}  // namespace tarvik
