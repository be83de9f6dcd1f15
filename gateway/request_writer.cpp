// SPDX-License-Identifier: Apache-2.0
#include "gateway/request_writer.h"

#include "base/text.h"

namespace tarvik {

// Changes the settings in place and must run before BuildRequestHead, which only reads them.
void ApplyFormPostSettings(TIdHTTPRequest& request, std::size_t bodyLength) {
  // The whole value is compared, so "text/html; charset=utf-8" is kept, as is the form type left
  // by an earlier post.
  if (request.ContentType.empty() || text::EqualsIgnoreCase(request.ContentType, "text/html")) {
    request.ContentType = "application/x-www-form-urlencoded";
  }
  request.ContentLength = static_cast<std::int64_t>(bodyLength);
}

void ApplyConnectionSetting(TIdHTTPRequest& request) {
  // The head says HTTP/1.0, where the connection closes after the reply unless keep-alive is asked
  // for; a value such as "close" stays.
  if (request.Connection.empty()) request.Connection = "keep-alive";
}

std::string BuildRequestHead(const TIdHTTPRequest& request, const TEndpoint& endpoint,
                             std::string_view cookieHeader, const TForwarding* forwarding) {
  std::string head;
  // Room for everything, so that a head holding the proxy's credentials
  // never moves and leaves a copy behind.
  head.reserve(192 + cookieHeader.size() + request.Connection.size() + request.ContentType.size() +
               request.Accept.size() + request.UserAgent.size() + endpoint.Host.size() * 2 +
               endpoint.Target().size() + (forwarding ? forwarding->Authorization.size() + 64 : 0));
  // An empty value drops the whole line, name included, so most callers below need no test of
  // their own.
  auto line = [&head](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  head += "POST ";
  if (forwarding) {
    head += endpoint.Secure ? "https://" : "http://";
    head += endpoint.HostHeader();
  }
  head += endpoint.Target();
  head += " HTTP/1.0\r\n";
  line("Connection", request.Connection);
  line("Content-Type", request.ContentType);
  // The sign is tested here because line() skips only empty text and would send "-1"; the
  // temporary string outlives the call that views it.
  if (request.ContentLength >= 0) line("Content-Length", std::to_string(request.ContentLength));
  line("Host", endpoint.HostHeader());
  line("Accept", request.Accept);
  line("User-Agent", request.UserAgent);
  line("Cookie", cookieHeader);
  if (forwarding) line("Proxy-Authorization", forwarding->Authorization);
  // Directly after the last header's line end, this makes the empty line that ends the head.
  head += "\r\n";
  return head;
}

}  // namespace tarvik
