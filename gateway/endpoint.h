// Splitting the endpoint URL into what the request needs.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

struct TEndpoint {
  std::string Host;
  int Port = 80;
  std::string Directory = "/";  // path up to and including its last "/"
  std::string Document;         // path after the last "/"
  std::string Query;            // from "?" on, or empty

  std::string Path() const { return Directory + Document; }
  std::string Target() const { return Directory + Document + Query; }
  // The Host header's value: the host, plus ":port" unless the port is 80.
  std::string HostHeader() const;
};

// "http://host[:port][/path][?query][#fragment]"; a URL without "scheme://"
// is taken as http.  Throws EIOHandlerNotValid for "https" (no TLS layer),
// EIdException("Unknown Protocol") for any other scheme and
// EIdException("Invalid Port") for a port that is not 1..65535.
TEndpoint ParseEndpoint(std::string_view url);

}  // namespace tarvik
