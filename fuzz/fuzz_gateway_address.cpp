// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the gateway address parser (a settings value or
// --gateway) and to the endpoint URL parser behind it.
//
// A gateway address that parses prints back, with its scheme (https://
// only) and HOST:PORT (an IPv6 address in brackets), with its scheme
// written out, with the path "/" or "/sdk/send", and as HOST when the port
// is the scheme's default, to an address that parses to the same value;
// its send endpoint URL parses to the same scheme, host and port and the
// send path, and so does the URL as a gateway address.  A URL that parses has a port from 1 to 65535, a
// directory that starts and ends with "/", a document without "/" and an
// empty query or one from "?"; it prints back, with its port written out,
// to a URL that parses the same.  A proxy URL that parses prints back,
// its credentials percent-encoded, to one that parses the same; a no-proxy
// list covers a host exactly when one of its entries alone does.  Every
// failure is one of the parsers' own exceptions.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "gateway/endpoint.h"
#include "gateway/errors.h"
#include "gateway/proxy.h"
#include "send/send_core.h"

namespace {

using tarvik::TEndpoint;

void CheckSame(const TEndpoint& a, const TEndpoint& b) {
  FUZZ_CHECK(a.Secure == b.Secure);
  FUZZ_CHECK(a.Host == b.Host);
  FUZZ_CHECK(a.Port == b.Port);
  FUZZ_CHECK(a.Directory == b.Directory);
  FUZZ_CHECK(a.Document == b.Document);
  FUZZ_CHECK(a.Query == b.Query);
}

void CheckAddress(std::string_view text) {
  TEndpoint address;
  try {
    address = tarvik::ParseGatewayAddress(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  FUZZ_CHECK(!address.Host.empty());
  FUZZ_CHECK(address.Port >= 1 && address.Port <= 65535);
  FUZZ_CHECK(address.Target() == tarvik::kSendPath);
  // A name or IPv4 address never holds a colon, an IPv6 address always.
  FUZZ_CHECK(address.Host.find_first_of("[]/?#@ ") == std::string::npos);
  const std::string hostPort = address.HostPort();
  const std::string scheme = address.Secure ? "https://" : "http://";
  CheckSame(address, tarvik::ParseGatewayAddress(scheme + hostPort));
  CheckSame(address, tarvik::ParseGatewayAddress(scheme + hostPort + "/"));
  CheckSame(address, tarvik::ParseGatewayAddress(scheme + hostPort + std::string(tarvik::kSendPath)));
  if (!address.Secure) CheckSame(address, tarvik::ParseGatewayAddress(hostPort));
  if (address.Port == (address.Secure ? 443 : 80))
    CheckSame(address, tarvik::ParseGatewayAddress(address.Secure ? scheme + address.UrlHost() : address.UrlHost()));

  const std::string url = tarvik::SendEndpoint(address);
  CheckSame(address, tarvik::ParseEndpoint(url));
  CheckSame(address, tarvik::ParseGatewayAddress(url));
}

void CheckEndpoint(std::string_view url) {
  TEndpoint endpoint;
  try {
    endpoint = tarvik::ParseEndpoint(url);
  } catch (const tarvik::EIdException&) {
    return;
  }
  FUZZ_CHECK(endpoint.Port >= 1 && endpoint.Port <= 65535);
  FUZZ_CHECK(!endpoint.Directory.empty() && endpoint.Directory.front() == '/' &&
             endpoint.Directory.back() == '/');
  FUZZ_CHECK(endpoint.Document.find('/') == std::string::npos);
  FUZZ_CHECK(endpoint.Query.empty() || endpoint.Query.front() == '?');
  FUZZ_CHECK(endpoint.Host.find_first_of("/?#@") == std::string::npos);
  FUZZ_CHECK((endpoint.Directory + endpoint.Document).find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(endpoint.Query.find('#') == std::string::npos);

  // A host in brackets is an IPv6 literal only when its closing bracket
  // ends it; "[a]b" is taken as a host name with a colon in it, which no
  // reprint can tell apart from a port.
  const std::size_t close = endpoint.Host.find(']');
  if (!endpoint.Host.empty() && endpoint.Host.front() == '[' && close != std::string::npos &&
      close + 1 != endpoint.Host.size())
    return;
  // An empty host has no brackets to keep its place either.
  if (endpoint.Host.find(':') != std::string::npos && endpoint.Host.find_first_of("[]") != std::string::npos) return;
  const std::string reprinted = (endpoint.Secure ? "https://" : "http://") + endpoint.HostPort() + endpoint.Target();
  CheckSame(endpoint, tarvik::ParseEndpoint(reprinted));
}

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

void CheckProxy(std::string_view url) {
  tarvik::TProxy proxy;
  try {
    proxy = tarvik::ParseProxyUrl(url);
  } catch (const std::invalid_argument&) {
    return;
  }
  FUZZ_CHECK(!proxy.Host.empty());
  FUZZ_CHECK(proxy.Port >= 1 && proxy.Port <= 65535);
  FUZZ_CHECK(proxy.HasCredentials || (proxy.User.empty() && proxy.Password.empty()));
  std::string reprinted = "http://";
  if (proxy.HasCredentials) reprinted += PercentEncoded(proxy.User) + ":" + PercentEncoded(proxy.Password) + "@";
  reprinted += proxy.HostPort();
  const tarvik::TProxy again = tarvik::ParseProxyUrl(reprinted);
  FUZZ_CHECK(again.Host == proxy.Host);
  FUZZ_CHECK(again.Port == proxy.Port);
  FUZZ_CHECK(again.HasCredentials == proxy.HasCredentials);
  FUZZ_CHECK(again.User == proxy.User);
  FUZZ_CHECK(again.Password == proxy.Password);
}

// The text up to its first NUL as the list, the rest as the host.
void CheckNoProxy(std::string_view text) {
  const std::size_t nul = text.find('\0');
  const std::string_view list = text.substr(0, nul);
  const std::string_view host = nul == std::string_view::npos ? std::string_view("sms.example.com") : text.substr(nul + 1);
  bool any = false;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", pos), list.size());
    if (end > pos && tarvik::NoProxyCovers(list.substr(pos, end - pos), host)) any = true;
    pos = end + 1;
  }
  FUZZ_CHECK(tarvik::NoProxyCovers(list, host) == any);
  FUZZ_CHECK(tarvik::NoProxyCovers("*", host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddress(text);
  CheckEndpoint(text);
  CheckProxy(text);
  CheckNoProxy(text);
  return 0;
}
