// SPDX-License-Identifier: Apache-2.0
// Splitting the endpoint URL into what the request needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

struct TEndpoint {
  bool Secure = false;  // https
  // A name or an address; an IPv6 address without its brackets ("::1").
  std::string Host;
  int Port = 80;        // 443 for https when the URL gives none
  std::string Directory = "/";  // path up to and including its last "/"
  std::string Document;         // path after the last "/"
  std::string Query;            // from "?" on, or empty

  std::string Path() const { return Directory + Document; }
  std::string Target() const { return Directory + Document + Query; }
  // The host as a URL writes it: an IPv6 address in brackets ("[::1]").
  std::string UrlHost() const;
  // The Host header's value: UrlHost(), plus ":port" unless the port is
  // the scheme's default (80, or 443 for https).
  std::string HostHeader() const;
  // UrlHost() ":" port, the port always written: what a message names and
  // a proxy's CONNECT asks for.
  std::string HostPort() const;
  // "http[s]://" HostHeader() Target().
  std::string Url() const;
};

// The host as a URL writes it: in brackets when it holds a ":" (an IPv6
// address).
std::string UrlHost(std::string_view host);

// A host and an optional port as a gateway's or a proxy's address writes
// them: "host", "host:port", "[ipv6]" or "[ipv6]:port"; the host a name or
// IPv4 address of letters, digits, '-', '_' and '.', the port 1..65535.
// Throws std::invalid_argument with the reason alone ("the host is
// missing", "the port must be ..."), for the caller to put in context.
struct THostAndPort {
  std::string Host;  // an IPv6 address without its brackets
  std::optional<int> Port;
};
THostAndPort ParseHostAndPort(std::string_view authority);

// "http[s]://host[:port][/path][?query][#fragment]"; a URL without
// "scheme://" is taken as http; a host in brackets ("[::1]") loses them.
// Throws EIdException("Unknown Protocol") for any other scheme and
// EIdException("Invalid Port") for a port that is not 1..65535.
TEndpoint ParseEndpoint(std::string_view url);

}  // namespace tarvik
