// SPDX-License-Identifier: Apache-2.0
// HTTP proxies: the proxy URL, the choice of a proxy for a gateway from the
// options, the settings and the environment (the rules curl keeps), and
// the tunnel an https gateway is reached through.
//
// An https gateway is reached through "CONNECT host:port HTTP/1.1"; once the
// proxy answers 2xx the connection is the gateway's, and TLS runs over it
// as over a direct one (the certificate checked against the gateway's
// name).  An http gateway is sent the request in absolute form instead
// ("POST http://host:port/sdk/send HTTP/1.0"), the head and body otherwise
// as they are.  Either way the proxy resolves the gateway's name.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/errors.h"
#include "gateway/transport.h"

namespace tarvik {

struct TEndpoint;
class TTcpConnection;

// curl's default port for an http:// proxy given without one.
inline constexpr int kDefaultProxyPort = 1080;

// An HTTP proxy.  The credentials are secrets: wiped when the object goes.
struct TProxy {
  std::string Host;  // a name or an address; IPv6 without brackets
  int Port = kDefaultProxyPort;
  bool HasCredentials = false;
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded

  TProxy() = default;
  TProxy(const TProxy&) = default;
  TProxy& operator=(const TProxy&);
  ~TProxy();

  // "host:port" ("[::1]:3128"), for messages.
  std::string HostPort() const;
  // The Proxy-Authorization value, "Basic " and the base64 of user:password;
  // empty without credentials.  The caller wipes it.
  std::string Authorization() const;
};

// "[http://][user[:password]@]host[:port][/]".  Throws std::invalid_argument
// naming what is wrong, never quoting the password.
TProxy ParseProxyUrl(std::string_view url);

// The proxy for an exchange with `gateway`, and where it was found.
struct TProxyChoice {
  std::string Url;     // empty: direct
  std::string Source;  // "--proxy", "https_proxy", ...: for messages
};

// Looks a variable up; nullptr when it is not set.
using TGetEnv = std::function<const char*(const char*)>;

// Picks the proxy for `gateway`:
// - `proxy` (from --proxy or the settings) when set, "" meaning none;
// - else from the environment: for https https_proxy, HTTPS_PROXY; for
//   http only http_proxy (HTTP_PROXY can be set by whoever sends a CGI
//   program a "Proxy:" request header, so it is never read); then
//   all_proxy, ALL_PROXY.  An empty variable counts as unset.  A gateway on
//   this machine's loopback (localhost, 127.0.0.0/8, ::1) never goes
//   through a proxy from the environment, which could not reach it.
// - and then none when `noProxy` (from --noproxy; otherwise no_proxy, then
//   NO_PROXY) covers the gateway's host (NoProxyCovers).
// `proxySource` names where `proxy` came from, for messages.
TProxyChoice ChooseProxy(const TEndpoint& gateway, const std::optional<std::string>& proxy,
                         std::string_view proxySource, const std::optional<std::string>& noProxy,
                         const TGetEnv& getEnv);

// Whether the no-proxy list covers `host`: entries separated by commas or
// blanks; "*" covers every host; a name covers itself and every name
// below it (a leading "." is the same: ".example.com" and "example.com"
// both cover "a.example.com"), ignoring case and a trailing dot; an
// address covers itself, an address with "/bits" its network (IPv6 in
// brackets or not).
bool NoProxyCovers(std::string_view list, std::string_view host);

// The proxy refused the tunnel (its status line, as received, is the
// message; Code() its status) or closed the connection before it answered
// ("Connection Closed Gracefully.", Code() 0).  Nothing reached the
// gateway.
class EProxyError : public EIdException {
 public:
  EProxyError(const std::string& message, int code) : EIdException(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// Asks the proxy on `tcp` for a tunnel to `gateway` and reads its answer.
// The request is not the gateway's: its bytes do not count as written, and
// the connect limit covers it as it covers connecting.  `authorization`:
// the Proxy-Authorization value or empty.  `trace` (when set) sees what
// goes out and what comes back.  Throws EProxyError, ESocketError (phase
// Connect), ECancelled, or 10060 past the limit.
void OpenTunnel(TTcpConnection& tcp, const TEndpoint& gateway, std::string_view authorization,
                const std::function<void(TTraceDirection, std::string_view)>& trace);

}  // namespace tarvik
