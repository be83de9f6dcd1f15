// SPDX-License-Identifier: Apache-2.0
// The two clients of the exchange benchmarks, each posting the send
// command's form for a typical message on a fresh connection per exchange:
// ours (TIdHTTP, as the send command uses it) and libcurl's, set up as
// leanly as curl allows with the same header lines.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>

#include "gateway/form.h"
#include "gateway/idhttp.h"

namespace tarvik::bench {

// The send command's five lines for a typical message.
inline tarvik::TFieldList SendFields() {
  return {"accName=demo", "accPwd=E10ADC3949BA59ABBE56E057F20F883E",
          "content=您好，明天上午十点开会，请准时参加。Meeting at 10:00.", "aimcodes=13800000000",
          "dataTypestring"};
}

// "SCHEME://127.0.0.1:PORT/sdk/send".
inline std::string SendUrl(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/sdk/send";
}

// `caFile`, for https, is the CA file that the server's certificate is
// verified against.
class TOurClient {
 public:
  explicit TOurClient(std::string url, const std::string& caFile = {})
      : url_(std::move(url)), fields_(SendFields()) {
    http_.CaFile = caFile;
  }
  // What the send command does for one message.
  std::string Exchange() {
    std::string body = http_.PostForm(url_, fields_);
    http_.CloseConnection();
    http_.ResetRequest();
    return body;
  }

 private:
  tarvik::TIdHTTP http_;
  std::string url_;
  tarvik::TFieldList fields_;
};

// The handle (and with it any TLS session) is kept across exchanges.
class TCurlClient {
 public:
  explicit TCurlClient(std::string url, std::string caFile = {})
      : url_(std::move(url)), body_(tarvik::EncodeFormBody(SendFields())), caFile_(std::move(caFile)) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    // The same header lines as ours, in curl's order; Host and
    // Content-Length are curl's own.
    headers_ = curl_slist_append(headers_, "Connection: keep-alive");
    headers_ = curl_slist_append(headers_, "Content-Type: application/x-www-form-urlencoded");
    headers_ = curl_slist_append(headers_, "Accept: text/html, */*");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, tarvik::TIdHTTPRequest::kDefaultUserAgent);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    // A fresh connection for every exchange, as ours makes.
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    // No signal juggling around each transfer: the leanest set-up curl has.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (!caFile_.empty()) {
      curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
      curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &TCurlClient::OnData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
  }
  ~TCurlClient() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  TCurlClient(const TCurlClient&) = delete;
  TCurlClient& operator=(const TCurlClient&) = delete;

  // One more option of the handle's, for a benchmark that needs it.
  template <typename T>
  void SetOption(CURLoption option, T value) {
    curl_easy_setopt(curl_, option, value);
  }

  std::string Exchange() {
    reply_.clear();
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
    return reply_;
  }

 private:
  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  std::string url_, body_, caFile_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string reply_;
};

}  // namespace tarvik::bench
