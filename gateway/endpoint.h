// SPDX-License-Identifier: Apache-2.0
// Splitting the endpoint URL into what the request needs.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

struct TEndpoint {
  bool Secure = false;  // https
  std::string Host;
  int Port = 80;        // 443 for https when the URL gives none
  std::string Directory = "/";  // path up to and including its last "/"
  std::string Document;         // path after the last "/"
  std::string Query;            // from "?" on, or empty

  std::string Path() const { return Directory + Document; }
  std::string Target() const { return Directory + Document + Query; }
  // The Host header's value: the host, plus ":port" unless the port is the
  // scheme's default (80, or 443 for https).
  std::string HostHeader() const;
};

// "http[s]://host[:port][/path][?query][#fragment]"; a URL without
// "scheme://" is taken as http.  Throws EIdException("Unknown Protocol")
// for any other scheme and
// EIdException("Invalid Port") for a port that is not 1..65535.
TEndpoint ParseEndpoint(std::string_view url);

}  // namespace tarvik
