// SPDX-License-Identifier: Apache-2.0
// TIdHTTP: the gateway client.  Posts a field list as a form in one
// HTTP/1.0 exchange over a fresh TCP connection (IPv4 or IPv6, blocking, on
// the caller's thread) and returns the raw reply body, or throws one of the
// failures of gateway/errors.h.  Every EIdException that leaves PostForm
// tells whether any byte of the request went out (RequestWritten());
// anything else that leaves it (an exception from one of the hooks below,
// std::bad_alloc) passes through as it was thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/cancel.h"
#include "gateway/connector.h"
#include "gateway/cookies.h"
#include "gateway/endpoint.h"
#include "gateway/form.h"
#include "gateway/proxy.h"
#include "gateway/request_settings.h"
#include "gateway/transport.h"
#include "gateway/reply_reader.h"

namespace tarvik {

class TTransport;
class TTlsClient;
struct TExchangeControl;

// One cookie store for several clients that post at the same time (a
// batch run): each exchange reads and stores under the lock.
struct TSharedCookieStore {
  std::mutex Lock;
  TCookieStore Store;
};

class TIdHTTP {
 public:
  TIdHTTP();
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  // url: "http[s]://host[:port]/path[?query]".  Returns the reply body
  // bytes.  https runs the same exchange inside verified TLS.
  std::string PostForm(std::string_view url, const TFieldList& fields);
  // The same for a list that holds a secret (the password's digest): the
  // list is emptied at once, and its lines are wiped as soon as the body
  // has been written (it is encoded piece by piece as it goes out, and each
  // piece is wiped), before the wait for the reply; so is the stack below
  // (see WipeStack).
  std::string PostForm(std::string_view url, TFieldList&& fields);
  // The same for an endpoint parsed already (a gateway address).
  std::string PostForm(const TEndpoint& endpoint, const TFieldList& fields);
  std::string PostForm(const TEndpoint& endpoint, TFieldList&& fields);
  // Closes the connection if one is open.
  void CloseConnection();
  // Puts the request settings back to their start values; cookies stay.
  void ResetRequest();

  bool Connected() const;

  // Whether the last PostForm's failure was the proxy's: reaching it, its
  // refusal of the tunnel (EProxyError), or its refusal to forward.
  bool FailedAtProxy() const { return failedAtProxy_; }

  // Whether the body of the last reply PostForm returned fell short of its
  // framing (a Content-Length the peer closed before, a chunk-size line
  // that is not hexadecimal): the body returned is what arrived.
  const std::optional<TCutShort>& ReplyCutShort() const { return replyCutShort_; }

  TIdHTTPRequest Request;
  TCookieStore Cookies;
  // When set, used instead of Cookies.
  std::shared_ptr<TSharedCookieStore> SharedCookies;

  // Time limits in seconds, 0 for none.  ConnectTimeout bounds resolving,
  // connecting and the TLS handshake; MaxTime the whole exchange.  Running
  // out before a request byte was written fails with socket error 10060,
  // after it with "Read Timeout".
  double ConnectTimeout = 0;
  double MaxTime = 0;
  // The address families a host name is resolved and connected over; a
  // literal of the other family fails with socket error 10047.
  TIpFamily IpFamily = TIpFamily::Any;
  // The reply body's limit in bytes received (chunk data for a chunked
  // body), a failed reply's too; the head's limits are fixed (see
  // reply_reader.h).  Going over fails with "Reply too large".
  std::uint64_t MaxReplyBytes = kDefaultMaxBodyBytes;
  // When set, a reply cut short (see ReplyCutShort) fails with
  // EReplyCutShort instead of returning what arrived: for a caller that
  // must not take a part of a reply for the whole.
  bool StrictFraming = false;
  // When set, every exchange goes through this HTTP proxy (proxy.h): a
  // tunnel for https, the request in absolute form for http.
  std::optional<TProxy> Proxy;
  // A PEM file of trust anchors added to the system's store for https.
  std::string CaFile;
  // For an https gateway that asks for a client certificate: the PEM file
  // of the certificate (the rest of its chain after it) and of its private
  // key, without a passphrase (empty: in ClientCert's file).  Unset, a
  // gateway that requires one is refused before any request byte.
  std::string ClientCert;
  std::string ClientKey;
  // When set, Cancel() on it (from any thread) ends a running PostForm at
  // once with ECancelled.  The token must outlive the exchange.
  std::shared_ptr<TCancelToken> CancelToken;
  // The clock for cookie expiry; the system clock unless a test sets it.
  std::function<TUnixTime()> Now;
  // When set, sees every byte written to and read from the connection.
  std::function<void(TTraceDirection, std::string_view)> OnTrace;
  // When set, told of an established TLS session: version, cipher and the
  // verified certificate subject, as one line of text.
  std::function<void(std::string_view)> OnTlsInfo;
  // When set, called once the connection stands, just before the request's
  // first byte is written (a batch journals its intent here).  An exception
  // from it ends the exchange with nothing written.
  std::function<void()> OnBeforeRequest;

 private:
  // An endpoint, or a URL to parse into one once the form settings are
  // applied and the last connection is closed.
  struct TTarget {
    const TEndpoint* Endpoint;
    std::string_view Url;
  };
  std::string PostTaking(TTarget target, TFieldList&& fields);
  // The connection for an exchange with `endpoint`: direct or through the
  // proxy, in TLS for https.
  std::unique_ptr<TTransport> Open(const TEndpoint& endpoint, TExchangeControl&& control,
                                   std::string_view authorization);
  // PostForm's exchange; the lines of *wipeWhenWritten are wiped once the
  // request is written.
  std::string PostFields(TTarget target, const TFieldList& fields, TFieldList* wipeWhenWritten);
  // Stores what a reply's header blocks set, under the shared store's lock
  // when there is one.
  void StoreCookies(TCookieStore& store, const std::vector<std::string>& setCookies, const TEndpoint& endpoint,
                    TUnixTime now);

  // Kept for the client's life: the TLS settings and the sessions to resume
  // (declared before the connection, which uses it, so it goes last).
  std::unique_ptr<TTlsClient> tls_;
  std::unique_ptr<TTransport> connection_;
  std::optional<TCutShort> replyCutShort_;
  bool failedAtProxy_ = false;
};

}  // namespace tarvik
