// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the gateway address parser (a settings value or
// --gateway) and to the endpoint URL parser behind it.
//
// A gateway address that parses prints back, with its scheme (https://
// only) and HOST:PORT, with its scheme written out, and as HOST when the
// port is the scheme's default, to an address that parses to the same
// value; its send endpoint URL parses to the same scheme, host and port
// and the send path.  A URL that parses has a port from 1 to 65535, a
// directory that starts and ends with "/", a document without "/" and an
// empty query or one from "?"; it prints back, with its port written out,
// to a URL that parses the same.  Every failure is one of the parsers' own
// exceptions.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "gateway/endpoint.h"
#include "gateway/errors.h"
#include "send/send_core.h"

namespace {

using tarvik::TEndpoint;
using tarvik::TGatewayAddress;

void CheckSame(const TGatewayAddress& a, const TGatewayAddress& b) {
  FUZZ_CHECK(a.Https == b.Https);
  FUZZ_CHECK(a.Host == b.Host);
  FUZZ_CHECK(a.Port == b.Port);
}

void CheckSame(const TEndpoint& a, const TEndpoint& b) {
  FUZZ_CHECK(a.Secure == b.Secure);
  FUZZ_CHECK(a.Host == b.Host);
  FUZZ_CHECK(a.Port == b.Port);
  FUZZ_CHECK(a.Directory == b.Directory);
  FUZZ_CHECK(a.Document == b.Document);
  FUZZ_CHECK(a.Query == b.Query);
}

void CheckAddress(std::string_view text) {
  TGatewayAddress address;
  try {
    address = tarvik::ParseGatewayAddress(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  FUZZ_CHECK(!address.Host.empty());
  FUZZ_CHECK(address.Port >= 1 && address.Port <= 65535);
  const std::string hostPort = address.Host + ":" + std::to_string(address.Port);
  const std::string scheme = address.Https ? "https://" : "http://";
  CheckSame(address, tarvik::ParseGatewayAddress(scheme + hostPort));
  CheckSame(address, tarvik::ParseGatewayAddress(scheme + hostPort + "/"));
  if (!address.Https) CheckSame(address, tarvik::ParseGatewayAddress(hostPort));
  if (address.Port == (address.Https ? 443 : 80))
    CheckSame(address, tarvik::ParseGatewayAddress(address.Https ? scheme + address.Host : address.Host));

  const TEndpoint endpoint = tarvik::ParseEndpoint(tarvik::SendEndpoint(address));
  FUZZ_CHECK(endpoint.Secure == address.Https);
  FUZZ_CHECK(endpoint.Host == address.Host);
  FUZZ_CHECK(endpoint.Port == address.Port);
  FUZZ_CHECK(endpoint.Target() == tarvik::kSendPath);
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
  const std::string reprinted = (endpoint.Secure ? "https://" : "http://") + endpoint.Host + ":" + std::to_string(endpoint.Port) +
                                endpoint.Target();
  CheckSame(endpoint, tarvik::ParseEndpoint(reprinted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddress(text);
  CheckEndpoint(text);
  return 0;
}
