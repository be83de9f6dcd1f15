// SPDX-License-Identifier: Apache-2.0
// The request head of a form POST, as bytes, and the changes that a post
// makes to the request settings.  Kept apart from the socket so the exact
// bytes can be compared in tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/endpoint.h"
#include "gateway/request_settings.h"

namespace tarvik {

// What PostForm does to the settings before sending a body of `bodyLength`
// bytes: content type "text/html" (ignoring case) or empty becomes the form
// type, the content length is set.  Lasts until ResetRequest.
void ApplyFormPostSettings(TIdHTTPRequest& request, std::size_t bodyLength);

// An empty connection setting becomes "keep-alive".
void ApplyConnectionSetting(TIdHTTPRequest& request);

// How a request goes to an HTTP proxy that forwards it: the target in
// absolute form ("http://host[:port]/sdk/send"), and the proxy's
// credentials (the Proxy-Authorization value) when it has any.
struct TForwarding {
  std::string_view Authorization;
};

// Request line, header lines (each only when not empty; Content-Length
// whenever it is set, 0 included), empty line.  `cookieHeader` is the
// store's Cookie value for this request, possibly empty.  `forwarding`:
// through a proxy; then a Proxy-Authorization line goes last.
std::string BuildRequestHead(const TIdHTTPRequest& request, const TEndpoint& endpoint,
                             std::string_view cookieHeader, const TForwarding* forwarding = nullptr);

}  // namespace tarvik
