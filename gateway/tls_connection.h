// SPDX-License-Identifier: Apache-2.0
// TLS (OpenSSL 3) as one more byte transport under the unchanged protocol
// code: the request and the reply travel inside it byte for byte as they
// would over plain TCP.
//
// Strategy: a TTlsClient holds what outlives one exchange - the SSL_CTX with
// its verification settings (TLS 1.2 and 1.3 only; the system's trust
// anchors plus an optional CA file; peer verification always on) and the
// last session per host:port for resumption, in memory only.  The anchors
// are one store for all the clients of a process that use the same CA
// file: the system's are read from its hashed directory as chains need
// them, not parsed whole up front.  A TTlsConnection
// runs the handshake and the records over a TTcpConnection's non-blocking
// socket, waiting through that connection's WaitReady, so cancel and the
// time limits hold as over plain TCP (the handshake counts as connecting).
// The socket is driven through a small BIO of our own that sends with
// MSG_NOSIGNAL: a gateway that resets the connection gives an error, never
// SIGPIPE.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/tcp_connection.h"
#include "gateway/transport.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct x509_store_st;

namespace tarvik {

// Checks that `caFile` is a PEM file of certificates that can serve as
// trust anchors, as TTlsClient will load it; throws ETlsError naming the
// reason otherwise.  For callers that want to refuse a bad file before any
// exchange starts; the anchors it loads are kept for the clients that
// follow.
void CheckTrustFile(const std::string& caFile);

// Checks that `certFile` holds a client certificate (PEM, the certificates
// of its chain after it) and `keyFile` its private key (PEM, without a
// passphrase; empty: the key is in `certFile` too), as TTlsClient will load
// them; throws ETlsError naming the file and the reason otherwise (a key
// with a passphrase, a key of another certificate, a key without a
// certificate).  Nothing to check when both are empty.
void CheckClientCertificate(const std::string& certFile, const std::string& keyFile);

// What a TLS client is set up with.
struct TTlsSetup {
  std::string CaFile;      // PEM trust anchors added to the system's, or empty
  std::string ClientCert;  // PEM client certificate for gateways that ask for one, or empty
  std::string ClientKey;   // its PEM private key; empty: in ClientCert's file
  bool operator==(const TTlsSetup&) const = default;
};

class TTlsClient {
 public:
  // Throws ETlsError (nothing sent) when a file of `setup` cannot be used
  // (see CheckTrustFile and CheckClientCertificate).
  explicit TTlsClient(TTlsSetup setup);
  ~TTlsClient();
  TTlsClient(const TTlsClient&) = delete;
  TTlsClient& operator=(const TTlsClient&) = delete;

  const TTlsSetup& Setup() const { return setup_; }

 private:
  friend class TTlsConnection;
  ssl_session_st* Session(const std::string& key) const;
  void StoreSession(const std::string& key, ssl_session_st* session);  // takes the reference

  TTlsSetup setup_;
  std::shared_ptr<x509_store_st> store_;  // the process's one store for this CA file
  ssl_ctx_st* ctx_ = nullptr;
  std::map<std::string, ssl_session_st*> sessions_;
};

class TTlsConnection : public TTransport {
 public:
  using TInfoCallback = std::function<void(std::string_view)>;

  // Runs the handshake with `host` over `tcp` (SNI for a host name, not for
  // an IP address; the certificate checked against the host or address),
  // resuming the client's last session with host:port when it has one, and
  // tells `onInfo` (when set) the version, cipher and verified subject.
  // Throws ETlsError (nothing sent) for a refused handshake or
  // certificate, ESocketError, ECancelled or 10060 as a connect does.
  TTlsConnection(TTlsClient& client, std::unique_ptr<TTcpConnection> tcp, const std::string& host, int port,
                 const TInfoCallback& onInfo);
  ~TTlsConnection() override;
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // Bytes written with `more` are held back and leave in one record with
  // the next write.
  void Write(std::string_view bytes, bool more) override;
  // 0 at the end of the stream: close_notify (EndedCleanly) or a TCP close
  // without it (a cut).  Throws ESocketError, EReadTimeout, ECancelled, or
  // ETlsError for a broken TLS stream.
  std::size_t Read(char* buffer, std::size_t capacity, int timeoutMs) override;
  bool EndedCleanly() const override { return endedCleanly_; }
  bool IsOpen() const override { return ssl_ != nullptr; }
  bool RequestWritten() const override { return tcp_->RequestWritten(); }
  // Whether the handshake resumed an earlier session.
  bool Resumed() const { return resumed_; }

 private:
  friend class TTlsClient;
  static int OnNewSession(ssl_st* ssl, ssl_session_st* session);
  static void OnMessage(int writeP, int version, int contentType, const void* buf, std::size_t len, ssl_st* ssl,
                        void* arg);
  void Handshake(const std::string& host);
  void AwaitVerdict();
  // Waits for the socket as OpenSSL's SSL_ERROR_WANT_READ / _WRITE asks;
  // false for any other error.
  bool AwaitRetry(int sslError);
  void Close();

  TTlsClient& client_;
  std::string key_;  // host:port, for the session cache
  std::unique_ptr<TTcpConnection> tcp_;
  ssl_st* ssl_ = nullptr;
  std::string pending_;  // written with `more`, not yet sent
  int serverHelloVersion_ = 0;
  bool certificateRequested_ = false;
  bool ticketSeen_ = false;
  bool established_ = false;
  bool broken_ = false;  // a fatal error or a cut: no close_notify of ours
  bool endedCleanly_ = true;
  bool resumed_ = false;
};

namespace testing {
// Where the system's trust anchors are looked for instead of OpenSSL's
// defaults (and their environment variables): a hashed directory, and the
// bundle file that is read when the directory holds no hashed names.  A
// null `dir` restores the defaults.  Drops the stores built so far; set it
// while no exchange runs.
void SetSystemTrustPaths(const char* dir, const char* file);
}  // namespace testing

}  // namespace tarvik
