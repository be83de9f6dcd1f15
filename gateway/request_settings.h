// SPDX-License-Identifier: Apache-2.0
// The request settings a client holds between posts: the header values
// that PostForm sends and may change, and their start values.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik {

struct TIdHTTPRequest {
  static constexpr const char* kDefaultContentType = "text/html";
  static constexpr const char* kDefaultAccept = "text/html, */*";
  static constexpr const char* kDefaultUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

  std::string ContentType = kDefaultContentType;
  std::string Accept = kDefaultAccept;
  std::string UserAgent = kDefaultUserAgent;
  std::string Connection;
  std::int64_t ContentLength = -1;  // -1: not set

  void Reset() { *this = TIdHTTPRequest(); }
};

}  // namespace tarvik
