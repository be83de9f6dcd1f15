// TIdHTTP: the gateway client.  Posts a field list as a form in one
// HTTP/1.0 exchange over a fresh TCP connection (IPv4, blocking, on the
// caller's thread) and returns the raw reply body, or throws one of the
// failures of gateway/errors.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/cookies.h"
#include "gateway/form.h"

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

enum class TTraceDirection { Sent, Received };

class TTcpConnection;

class TIdHTTP {
 public:
  TIdHTTP();
  ~TIdHTTP();
  TIdHTTP(const TIdHTTP&) = delete;
  TIdHTTP& operator=(const TIdHTTP&) = delete;

  // url: "http://host[:port]/path[?query]".  Returns the reply body bytes.
  std::string PostForm(std::string_view url, const TFieldList& fields);
  // Closes the connection if one is open.
  void CloseConnection();
  // Puts the request settings back to their start values; cookies stay.
  void ResetRequest();

  bool Connected() const;

  TIdHTTPRequest Request;
  TCookieStore Cookies;
  // The clock for cookie expiry; the system clock unless a test sets it.
  std::function<TUnixTime()> Now;
  // When set, sees every byte written to and read from the connection.
  std::function<void(TTraceDirection, std::string_view)> OnTrace;

 private:
  std::unique_ptr<TTcpConnection> connection_;
};

}  // namespace tarvik
