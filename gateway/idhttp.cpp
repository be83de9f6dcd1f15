// SPDX-License-Identifier: Apache-2.0
#include "gateway/idhttp.h"

#include <algorithm>
#include <ctime>

#include "gateway/endpoint.h"
#include "gateway/errors.h"
#include "gateway/proxy.h"
#include "gateway/reply_reader.h"
#include "gateway/request_writer.h"
#include "gateway/tcp_connection.h"
#include "base/secret_memory.h"
#include "base/wipe.h"
#include "gateway/tls_connection.h"

namespace tarvik {

namespace {

// Hands every chunk read from the connection to the trace callback, in the
// order it arrived.
class TTracingSource : public TByteSource {
 public:
  TTracingSource(TByteSource& inner, const std::function<void(TTraceDirection, std::string_view)>& trace)
      : inner_(inner), trace_(trace) {}
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override {
    const std::size_t n = inner_.Read(buffer, capacity, timeoutMs);
    if (n != 0) trace_(TTraceDirection::Received, std::string_view(buffer, n));
    return n;
  }
  bool EndedCleanly() const override { return inner_.EndedCleanly(); }

 private:
  TByteSource& inner_;
  const std::function<void(TTraceDirection, std::string_view)>& trace_;
};

// Body bytes per write: a typical form goes out whole in one write, as
// before; a large one in pieces of this size.
constexpr std::size_t kBodyPieceBytes = 1 << 18;

TUnixTime SystemNow() { return static_cast<TUnixTime>(std::time(nullptr)); }

}  // namespace

TIdHTTP::TIdHTTP() : Now(SystemNow) {}

TIdHTTP::~TIdHTTP() = default;

bool TIdHTTP::Connected() const { return connection_ && connection_->IsOpen(); }

void TIdHTTP::CloseConnection() { connection_.reset(); }

void TIdHTTP::ResetRequest() { Request.Reset(); }

std::string TIdHTTP::PostForm(std::string_view url, const TFieldList& fields) {
  return PostFields(TTarget{nullptr, url}, fields, nullptr);
}

std::string TIdHTTP::PostForm(const TEndpoint& endpoint, const TFieldList& fields) {
  return PostFields(TTarget{&endpoint, {}}, fields, nullptr);
}

namespace {

void WipeLines(TFieldList& lines) {
  for (std::string& line : lines) Wipe(line);
}

}  // namespace

std::string TIdHTTP::PostForm(std::string_view url, TFieldList&& fields) {
  return PostTaking(TTarget{nullptr, url}, std::move(fields));
}

std::string TIdHTTP::PostForm(const TEndpoint& endpoint, TFieldList&& fields) {
  return PostTaking(TTarget{&endpoint, {}}, std::move(fields));
}

std::string TIdHTTP::PostTaking(TTarget target, TFieldList&& fields) {
  TFieldList taken = std::move(fields);
  fields.clear();
  struct TWipeLines {
    TFieldList& Lines;
    ~TWipeLines() {
      WipeLines(Lines);
      WipeStack();  // also after a failure in the middle of the body
    }
  } wipeOnExit{taken};
  return PostFields(target, taken, &taken);
}

void TIdHTTP::StoreCookies(TCookieStore& store, const std::vector<std::string>& setCookies,
                           const TEndpoint& endpoint, TUnixTime now) {
  if (setCookies.empty()) return;
  std::unique_lock<std::mutex> lock;
  if (SharedCookies) lock = std::unique_lock(SharedCookies->Lock);
  const std::string path = endpoint.Path();
  for (const std::string& value : setCookies) store.Store(value, endpoint.Host, path, now);
}

std::unique_ptr<TTransport> TIdHTTP::Open(const TEndpoint& endpoint, TExchangeControl&& control,
                                          std::string_view authorization) {
  if (endpoint.Secure) {
    TTlsSetup setup{CaFile, ClientCert, ClientKey};
    if (!tls_ || tls_->Setup() != setup) tls_ = std::make_unique<TTlsClient>(std::move(setup));
  }
  std::unique_ptr<TTcpConnection> tcp;
  if (Proxy) {
    // Reaching the proxy and its tunnel are the proxy's part; an http
    // gateway's request goes to the proxy as it is.
    failedAtProxy_ = true;
    tcp = std::make_unique<TTcpConnection>(Proxy->Host, Proxy->Port, std::move(control), IpFamily);
    if (endpoint.Secure) OpenTunnel(*tcp, endpoint, authorization, OnTrace);
    failedAtProxy_ = false;
  } else {
    tcp = std::make_unique<TTcpConnection>(endpoint.Host, endpoint.Port, std::move(control), IpFamily);
  }
  if (!endpoint.Secure) return tcp;
  return std::make_unique<TTlsConnection>(*tls_, std::move(tcp), endpoint.Host, endpoint.Port, OnTlsInfo);
}

std::string TIdHTTP::PostFields(TTarget target, const TFieldList& fields, TFieldList* wipeWhenWritten) {
  // The body is encoded piece by piece as it is written, never held whole:
  // a large message costs one piece of memory, not a second copy of it.
  const std::size_t bodyLength = FormBodyLength(fields);
  ApplyFormPostSettings(Request, bodyLength);

  CloseConnection();
  std::optional<TEndpoint> parsed;
  if (!target.Endpoint) parsed = ParseEndpoint(target.Url);
  const TEndpoint& endpoint = target.Endpoint ? *target.Endpoint : *parsed;
  ApplyConnectionSetting(Request);

  auto now = [this] { return Now ? Now() : SystemNow(); };
  TCookieStore& cookies = SharedCookies ? SharedCookies->Store : Cookies;
  std::unique_lock<std::mutex> cookiesLock;
  if (SharedCookies) cookiesLock = std::unique_lock(SharedCookies->Lock);
  cookies.RemoveExpired(now());
  // The proxy's credentials go in its CONNECT or in the head, and are
  // wiped with them.
  std::string authorization = Proxy ? Proxy->Authorization() : std::string();
  const TWipeGuard wipeAuthorization(authorization);
  const TForwarding forwarding{authorization};
  std::string head = BuildRequestHead(Request, endpoint, cookies.HeaderFor(endpoint.Host, endpoint.Directory, endpoint.Secure),
                                      Proxy && !endpoint.Secure ? &forwarding : nullptr);
  if (cookiesLock) cookiesLock.unlock();
  std::optional<TWipeGuard> wipeHead;
  if (!authorization.empty()) wipeHead.emplace(head);

  bool keepAlive = false;
  bool requestWritten = false;  // the whole request: a failure after it is the reply's
  replyCutShort_.reset();
  failedAtProxy_ = false;
  // A token or a time limit makes every wait of the exchange watchful;
  // without them the connection keeps to its plain blocking calls.
  TExchangeControl control;
  control.Cancel = CancelToken;
  control.SetLimits(TSteadyClock::now(), ConnectTimeout, MaxTime);
  control.ThrowIfCancelled();
  const auto written = [this] { return connection_ && connection_->RequestWritten(); };
  try {
    connection_ = Open(endpoint, std::move(control), authorization);
    if (OnBeforeRequest) OnBeforeRequest();
    connection_->Write(head, bodyLength != 0);
    if (OnTrace) OnTrace(TTraceDirection::Sent, head);
    std::size_t left = bodyLength;
    // A body smaller than a piece gets a buffer of its own size.
    WriteFormBody(fields, std::min(kBodyPieceBytes, bodyLength), [&](std::string_view piece) {
      left -= piece.size();
      connection_->Write(piece, left != 0);
      if (OnTrace) OnTrace(TTraceDirection::Sent, piece);
    });
    requestWritten = true;
    if (wipeWhenWritten) {  // written: no longer needed, nor what encoding and sending left
      WipeLines(*wipeWhenWritten);
      WipeStack();
    }

    TReplyLimits limits;
    limits.MaxBodyBytes = MaxReplyBytes;
    const TUnixTime received = now();  // cookie lifetimes count from the reply's arrival
    TReplyEffects effects;
    TReply reply;
    try {
      if (OnTrace) {
        TTracingSource traced(*connection_, OnTrace);
        reply = ReadReply(traced, limits, &effects);
      } else {
        reply = ReadReply(*connection_, limits, &effects);
      }
    } catch (...) {
      // What the header blocks read before the failure set is kept.
      keepAlive = effects.KeepAlive;
      StoreCookies(cookies, effects.SetCookies, endpoint, received);
      throw;
    }
    keepAlive = effects.KeepAlive;
    StoreCookies(cookies, effects.SetCookies, endpoint, received);
    if (!keepAlive) CloseConnection();
    if (reply.CutShort && StrictFraming) {
      throw EReplyCutShort(reply.CutShort->Message(), reply.CutShort->Arrived, reply.CutShort->Announced);
    }
    replyCutShort_ = std::move(reply.CutShort);
    return std::move(reply.Body);
  } catch (EHttpProtocolError& e) {
    // A proxy that will not forward the request answers for itself.
    failedAtProxy_ = Proxy && !endpoint.Secure && (e.ErrorCode() == 407 || e.ErrorCode() == 403);
    // Else the gateway answered: the request was written.
    e.SetRequestWritten(!failedAtProxy_);
    if (!keepAlive) CloseConnection();
    throw;
  } catch (EIdException& e) {
    e.SetRequestWritten(requestWritten || written());
    CloseConnection();
    throw;
  } catch (...) {
    CloseConnection();
    throw;
  }
}

}  // namespace tarvik
