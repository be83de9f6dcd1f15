// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "gateway/errors.h"
#include "base/wipe.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

// --- the socket BIO ----------------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset; this one sends with MSG_NOSIGNAL.  It
// remembers the peer's close so that OpenSSL can tell a TCP close without
// close_notify (BIO_CTRL_EOF) from a mere lack of bytes.

struct TSocketBioState {
  int Fd = -1;
  bool Eof = false;
};

int SocketBioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = send(state->Fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int SocketBioRead(BIO* bio, char* data, int size) {
  auto* state = static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = recv(state->Fd, data, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state->Eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketBioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<TSocketBioState*>(BIO_get_data(bio))->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<TSocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SocketBioWrite);
    BIO_meth_set_read(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioCtrl);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(int fd) {
  BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new TSocketBioState{fd, false});
  BIO_set_init(bio, 1);
  return bio;
}

// --- messages ------------------------------------------------------------------

std::string ReasonOf(unsigned long error) {
  if (error == 0) return "the connection was closed";
  if (const char* reason = ERR_reason_error_string(error)) return reason;
  char buffer[256];
  ERR_error_string_n(error, buffer, sizeof buffer);
  return buffer;
}

std::string VersionName(int version) {
  switch (version) {
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLSv1";
    case TLS1_1_VERSION: return "TLSv1.1";
    case TLS1_2_VERSION: return "TLSv1.2";
    case TLS1_3_VERSION: return "TLSv1.3";
    default: {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "0x%04x", static_cast<unsigned>(version));
      return buffer;
    }
  }
}

std::string SubjectOf(X509* certificate) {
  if (certificate == nullptr) return "(none)";
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "(unknown)";
  X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string subject(data != nullptr && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "");
  BIO_free(out);
  return subject;
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

void CheckTrustFile(const std::string& caFile) {
  const auto fail = [&](const std::string& reason) {
    throw ETlsError("TLS: cannot use the CA file \"" + caFile + "\": " + reason, true);
  };
  struct stat st {};
  if (stat(caFile.c_str(), &st) != 0) fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("it is a directory");
  // A FIFO or a device would block the reader or never end.
  if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) fail(ReasonOf(ERR_get_error()));
  const bool loaded = X509_STORE_load_file(store, caFile.c_str()) == 1;
  X509_STORE_free(store);
  if (!loaded) {
    const std::string reason = ReasonOf(ERR_get_error());
    ERR_clear_error();
    fail(reason);
  }
}

// --- TTlsClient ----------------------------------------------------------------

TTlsClient::TTlsClient(std::string caFile) : caFile_(std::move(caFile)) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) throw ETlsError("TLS: cannot set up: " + ReasonOf(ERR_get_error()), true);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // The system's trust store; a missing one leaves only the CA file.
  SSL_CTX_set_default_verify_paths(ctx_);
  ERR_clear_error();
  if (!caFile_.empty() && SSL_CTX_load_verify_locations(ctx_, caFile_.c_str(), nullptr) != 1) {
    const std::string reason = ReasonOf(ERR_get_error());
    ERR_clear_error();
    SSL_CTX_free(ctx_);
    throw ETlsError("TLS: cannot use the CA file \"" + caFile_ + "\": " + reason, true);
  }
  // Sessions go to the new-session callback, which keeps the last one per
  // host:port; OpenSSL keeps none of its own.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, &TTlsConnection::OnNewSession);
}

TTlsClient::~TTlsClient() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(ctx_);
}

SSL_SESSION* TTlsClient::Session(const std::string& key) const {
  const auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void TTlsClient::StoreSession(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION*& slot = sessions_[key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
}

// --- TTlsConnection ------------------------------------------------------------

TTlsConnection::TTlsConnection(TTlsClient& client, std::unique_ptr<TTcpConnection> tcp, const std::string& host,
                               int port, const TInfoCallback& onInfo)
    : client_(client), key_(host + ":" + std::to_string(port)), tcp_(std::move(tcp)) {
  try {
    Handshake(host);
  } catch (...) {
    Close();
    throw;
  }
  if (onInfo) {
    std::string info = std::string(SSL_get_version(ssl_)) + ", " + SSL_get_cipher_name(ssl_) +
                       ", verified subject " + SubjectOf(SSL_get0_peer_certificate(ssl_));
    if (resumed_) info += ", session resumed";
    onInfo(info);
  }
}

TTlsConnection::~TTlsConnection() { Close(); }

int TTlsConnection::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TTlsConnection*>(SSL_get_app_data(ssl));
  if (self == nullptr) return 0;
  self->client_.StoreSession(self->key_, session);
  return 1;  // the reference is ours now
}

// Notes the version of the server's hello, so that a refusal of an old
// protocol can name what the server offered.
void TTlsConnection::OnMessage(int writeP, int /*version*/, int contentType, const void* buf, std::size_t len,
                               SSL* /*ssl*/, void* arg) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len < 6) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (bytes[0] != SSL3_MT_SERVER_HELLO) return;
  static_cast<TTlsConnection*>(arg)->serverHelloVersion_ = (bytes[4] << 8) | bytes[5];
}

bool TTlsConnection::AwaitRetry(int sslError) {
  // Only the exchange's own limits bound these waits.
  if (sslError == SSL_ERROR_WANT_READ) {
    tcp_->WaitReady(TWaitFor::Readable, -1);
    return true;
  }
  if (sslError == SSL_ERROR_WANT_WRITE) {
    tcp_->WaitReady(TWaitFor::Writable, -1);
    return true;
  }
  return false;
}

void TTlsConnection::Handshake(const std::string& host) {
  tcp_->SetNonBlocking();
  tcp_->Control().Connecting = true;  // the handshake counts as connecting
  ERR_clear_error();
  ssl_ = SSL_new(client_.ctx_);
  BIO* bio = ssl_ ? NewSocketBio(tcp_->Fd()) : nullptr;
  if (bio == nullptr) throw ETlsError("TLS: cannot set up: " + ReasonOf(ERR_get_error()), true);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  SSL_set_msg_callback(ssl_, &TTlsConnection::OnMessage);
  SSL_set_msg_callback_arg(ssl_, this);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (IsIpLiteral(host)) {
    // No SNI for an address (RFC 6066); the certificate must name it.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (SSL_SESSION* session = client_.Session(key_)) SSL_set_session(ssl_, session);

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    const int sysError = errno;
    const int error = SSL_get_error(ssl_, rc);
    if (AwaitRetry(error)) continue;
    broken_ = true;
    const unsigned long first = ERR_peek_error();
    ERR_clear_error();
    if (error == SSL_ERROR_SYSCALL && first == 0 && sysError != 0) {
      throw ESocketError(SocketErrorNumberFromErrno(sysError), TPhase::Connect);
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
      throw ETlsError(std::string("TLS certificate not accepted: ") + X509_verify_cert_error_string(verify), true);
    }
    std::string message = "TLS handshake failed: " + ReasonOf(first);
    if (serverHelloVersion_ != 0 && serverHelloVersion_ < TLS1_2_VERSION) {
      message += " (the server offers " + VersionName(serverHelloVersion_) + "; TLSv1.2 or TLSv1.3 is required)";
    } else if (ERR_GET_REASON(first) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
      message += " (the server accepts neither TLSv1.2 nor TLSv1.3)";
    }
    throw ETlsError(message, true);
  }
  tcp_->Control().Connecting = false;
  established_ = true;
  resumed_ = SSL_session_reused(ssl_) == 1;
}

void TTlsConnection::Close() {
  if (ssl_ != nullptr) {
    // close_notify after a sound exchange (it also keeps the session
    // resumable); never after a fatal error or a cut.
    if (established_ && !broken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  Wipe(pending_);
  if (tcp_) tcp_->Close();
}

void TTlsConnection::Write(std::string_view bytes, bool more) {
  if (ssl_ == nullptr) throw ESocketError(10057, TPhase::Send);
  if (more) {
    AppendSecret(pending_, bytes);  // it may hold the password digest
    return;
  }
  if (!pending_.empty()) {
    AppendSecret(pending_, bytes);  // it may hold the password digest
    bytes = pending_;
  }
  tcp_->MarkRequestWritten();
  std::size_t done = 0;
  while (done < bytes.size()) {
    tcp_->CheckLimits();
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n);
    if (rc == 1) {
      done += n;
      continue;
    }
    const int sysError = errno;
    const int error = SSL_get_error(ssl_, rc);
    if (AwaitRetry(error)) continue;
    broken_ = true;
    const unsigned long first = ERR_peek_error();
    ERR_clear_error();
    if (error == SSL_ERROR_SYSCALL && first == 0) {
      throw ESocketError(SocketErrorNumberFromErrno(sysError != 0 ? sysError : EPIPE), TPhase::Send);
    }
    throw ETlsError("TLS error: " + ReasonOf(first), false);
  }
  Wipe(pending_);
}

std::size_t TTlsConnection::Read(char* buffer, std::size_t capacity, int timeoutMs) {
  if (ssl_ == nullptr) throw ESocketError(10057, TPhase::Receive);
  tcp_->CheckLimits();
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buffer, capacity, &n);
    if (rc == 1) return n;
    const int sysError = errno;
    const int error = SSL_get_error(ssl_, rc);
    switch (error) {
      case SSL_ERROR_WANT_READ:
        if (timeoutMs == 0) throw EReadTimeout();
        tcp_->WaitReady(TWaitFor::Readable, timeoutMs);
        continue;
      case SSL_ERROR_WANT_WRITE:
        tcp_->WaitReady(TWaitFor::Writable, timeoutMs);
        continue;
      case SSL_ERROR_ZERO_RETURN:  // close_notify: the end
        endedCleanly_ = true;
        return 0;
      default:
        break;
    }
    broken_ = true;
    const unsigned long first = ERR_peek_error();
    ERR_clear_error();
    const bool eof = (error == SSL_ERROR_SYSCALL && first == 0 && sysError == 0) ||
                     (error == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (eof) {  // a TCP close without close_notify: a cut
      endedCleanly_ = false;
      return 0;
    }
    if (error == SSL_ERROR_SYSCALL && first == 0) {
      throw ESocketError(SocketErrorNumberFromErrno(sysError), TPhase::Receive);
    }
    throw ETlsError("TLS error: " + ReasonOf(first), false);
  }
}

}  // namespace tarvik
