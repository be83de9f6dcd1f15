// tls_bench: one https PostForm exchange against libcurl's, on a fresh
// connection each time, with a full handshake and with a resumed one.
//
// Both clients post the same five-line form over HTTP/1.0 inside TLS to the
// same loopback server thread (OpenSSL's server side, with a P-256
// certificate for 127.0.0.1 made at start-up and trusted by both clients
// through a CA file; verification on).  The server reads the request, answers
// "HTTP/1.0 200 OK" with a one-byte body, sends close_notify and closes.
// Two servers: one that gives out no session tickets (every handshake is a
// full one) and one that does (each client resumes its previous session).
// Exchanges are timed one by one in alternating blocks; the median counts.
//
//   tls_bench [--exchanges N]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/form.h"
#include "gateway/idhttp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

tarvik::TFieldList SendFields() {
  return {"accName=demo", "accPwd=E10ADC3949BA59ABBE56E057F20F883E",
          "content=您好，明天上午十点开会，请准时参加。Meeting at 10:00.", "aimcodes=13800000000",
          "dataTypestring"};
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// ---------------------------------------------------------------------------
// A certificate for 127.0.0.1, self-signed, and the PEM file that trusts it.

struct TCertificate {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string CaFile;

  TCertificate() {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    if (Key == nullptr || Cert == nullptr) Die("cannot make a key");
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(Cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, Cert, Cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) Die("cannot make an extension");
      X509_add_ext(Cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(Cert, Key, EVP_sha256()) == 0) Die("cannot sign");

    char path[] = "/tmp/tls_bench_ca.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) Die("mkstemp");
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, Cert);
    std::fclose(f);
    CaFile = path;
  }
  ~TCertificate() {
    unlink(CaFile.c_str());
    X509_free(Cert);
    EVP_PKEY_free(Key);
  }
};

// ---------------------------------------------------------------------------
// The loopback TLS server.

std::size_t RequestContentLength(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

class TTlsServer {
 public:
  TTlsServer(const TCertificate& cert, bool tickets) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert.Cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert.Key) != 1) {
      Die("cannot set up the server");
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!tickets) {
      SSL_CTX_set_num_tickets(ctx_, 0);
      SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TTlsServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  // Handshakes so far, and how many of them resumed a session.
  long Handshakes() const { return handshakes_; }
  long Resumed() const { return resumed_; }
  void ResetCounts() { handshakes_ = resumed_ = 0; }

 private:
  void Run() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Serve(c);
      close(c);
    }
  }
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
      std::string received;
      char buffer[4096];
      std::size_t headEnd = std::string::npos, want = 0;
      bool complete = false;
      for (;;) {
        if (headEnd != std::string::npos && received.size() >= want) {
          complete = true;
          break;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos) {
          headEnd = received.find("\r\n\r\n");
          if (headEnd != std::string::npos) want = headEnd + 4 + RequestContentLength(received.substr(0, headEnd + 2));
        }
      }
      if (complete && SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size())) > 0) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> handshakes_{0}, resumed_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The two clients, each keeping its handle (and so its sessions) across
// exchanges, each exchange on a fresh connection.

class TOurClient {
 public:
  TOurClient(int port, const std::string& caFile)
      : url_("https://127.0.0.1:" + std::to_string(port) + "/sdk/send"), fields_(SendFields()) {
    http_.CaFile = caFile;
  }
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

class TCurlClient {
 public:
  TCurlClient(int port, const std::string& caFile)
      : url_("https://127.0.0.1:" + std::to_string(port) + "/sdk/send"),
        body_(tarvik::EncodeFormBody(SendFields())),
        caFile_(caFile) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    headers_ = curl_slist_append(headers_, "Connection: keep-alive");
    headers_ = curl_slist_append(headers_, "Content-Type: application/x-www-form-urlencoded");
    headers_ = curl_slist_append(headers_, "Accept: text/html, */*");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, tarvik::TIdHTTPRequest::kDefaultUserAgent);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &TCurlClient::OnData);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
  }
  ~TCurlClient() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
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

// ---------------------------------------------------------------------------
// Timing.

double Median(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}
double Quantile(std::vector<double> us, double q) {
  std::sort(us.begin(), us.end());
  return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
}

template <typename Fn>
void TimeBlock(Fn&& exchange, int count, std::vector<double>& out) {
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    exchange();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

void Check(const std::string& body, const char* who) {
  if (body != "0") {
    std::fprintf(stderr, "tls_bench: %s got an unexpected reply body\n", who);
    std::exit(1);
  }
}

// Returns ours/libcurl of the medians.
double Compare(const char* title, const char* key, const TCertificate& cert, bool tickets, int exchanges) {
  TTlsServer server(cert, tickets);
  TOurClient ours(server.Port(), cert.CaFile);
  TCurlClient curl(server.Port(), cert.CaFile);
  auto runOurs = [&] { Check(ours.Exchange(), "ours"); };
  auto runCurl = [&] { Check(curl.Exchange(), "libcurl"); };
  std::vector<double> warm;
  TimeBlock(runOurs, 50, warm);
  TimeBlock(runCurl, 50, warm);

  constexpr int kBlock = 50;
  std::vector<double> o, c;
  long oursHandshakes = 0, oursResumed = 0, curlHandshakes = 0, curlResumed = 0;
  for (int done = 0, block = 0; done < exchanges; done += kBlock, ++block) {
    const int n = std::min(kBlock, exchanges - done);
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (block + turn) % 2 == 0;
      server.ResetCounts();
      if (oursNow) TimeBlock(runOurs, n, o);
      else TimeBlock(runCurl, n, c);
      (oursNow ? oursHandshakes : curlHandshakes) += server.Handshakes();
      (oursNow ? oursResumed : curlResumed) += server.Resumed();
    }
  }
  std::printf("%s: %d exchanges each, fresh connection each; resumed: ours %ld/%ld, libcurl %ld/%ld\n", title,
              exchanges, oursResumed, oursHandshakes, curlResumed, curlHandshakes);
  std::printf("https %s ours:    median %.1f us  p90 %.1f\n", key, Median(o), Quantile(o, 0.9));
  std::printf("https %s libcurl: median %.1f us  p90 %.1f\n", key, Median(c), Quantile(c, 0.9));
  return Median(o) / Median(c);
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exchanges") == 0 && i + 1 < argc) {
      exchanges = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tls_bench [--exchanges N]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // the server's close_notify may meet a closed socket
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    const TCertificate cert;
    const double full = Compare("full handshake (server gives no tickets)", "full", cert, false, exchanges);
    const double resumed = Compare("resumed handshake (session tickets)", "resumed", cert, true, exchanges);
    std::printf("https ratio ours/libcurl full handshake (median): %.2f\n", full);
    std::printf("https ratio ours/libcurl resumed (median): %.2f\n", resumed);
  }
  curl_global_cleanup();
  return 0;
}
