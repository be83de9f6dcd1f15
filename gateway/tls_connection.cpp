// SPDX-License-Identifier: Apache-2.0
#include "gateway/tls_connection.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/errors.h"
#include "gateway/openssl_on_demand.h"  // after OpenSSL's headers: see there
#include "base/wipe.h"

namespace tarvik {

namespace {

using TPhase = ESocketError::TPhase;

constexpr const char* kCertificateDemanded = "TLS handshake failed: the gateway asks for a client certificate";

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

// --- set-up ----------------------------------------------------------------------

// OpenSSL as it sets itself up by default (its configuration file read),
// but without the clean-up it would otherwise run at exit: the system frees
// a process's memory faster, and a batch worker still running at exit then
// meets no half-freed library.  Called before any other OpenSSL call of
// this file, so that it is the first (which decides); a process that never
// speaks TLS never pays for the set-up.
void InitOpenSsl() {
  static const bool done = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

// --- trust anchors -------------------------------------------------------------
// OpenSSL's default paths parse the whole system bundle (some 150
// certificates) into memory before the first handshake, which costs a
// short-lived process more than the rest of its exchange together.  The
// same anchors are in the system's hashed directory, one file per
// certificate named after its subject's hash, which OpenSSL reads on
// demand: only the issuers a chain needs.  So the bundle file is read only
// where that directory cannot stand in for it: when SSL_CERT_FILE names
// another file, when SSL_CERT_DIR leaves the system's directory out, or
// when the directory holds no hashed names (the variables are otherwise
// honoured as the default paths honour them).

bool SameFile(const char* a, const char* b) {
  struct stat sa {}, sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether `dir` holds a name as c_rehash and update-ca-certificates make
// them: eight hex digits, a dot and a number ("5ad8a5d6.0").
bool HoldsHashedNames(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    std::size_t i = 0;
    while (i < 8 && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i != 8 || name[8] != '.' || !std::isdigit(static_cast<unsigned char>(name[9]))) continue;
    for (i = 10; std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    }
    if (name[i] == '\0') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Where tests put the system's anchors instead (see testing::).
struct TSystemTrustPaths {
  std::string Dir, File;
};
const TSystemTrustPaths* gTestTrustPaths = nullptr;

// Whether the hashed directory holds what the bundle file would add.
bool DirectoryStandsForBundle() {
  if (gTestTrustPaths != nullptr) return HoldsHashedNames(gTestTrustPaths->Dir.c_str());
  const char* systemDir = X509_get_default_cert_dir();
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) {
    if (!SameFile(file, X509_get_default_cert_file())) return false;
  }
  if (const char* dirs = std::getenv(X509_get_default_cert_dir_env())) {
    bool searched = false;
    for (std::string_view rest = dirs; !searched && !rest.empty();) {
      const std::size_t colon = rest.find(':');
      searched = SameFile(std::string(rest.substr(0, colon)).c_str(), systemDir);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (!searched) return false;
  }
  return HoldsHashedNames(systemDir);
}

// The system's anchors, as the default verify paths would give them.
// Returns whether the directory stands for the bundle file, left out.
bool AddSystemAnchors(X509_STORE* store) {
  const TSystemTrustPaths* test = gTestTrustPaths;
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir != nullptr) {
    if (test != nullptr) X509_LOOKUP_add_dir(dir, test->Dir.c_str(), X509_FILETYPE_PEM);
    else X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  }
  const bool standsForBundle = dir != nullptr && DirectoryStandsForBundle();
  if (!standsForBundle) {
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (file != nullptr && test != nullptr) X509_LOOKUP_load_file(file, test->File.c_str(), X509_FILETYPE_PEM);
    else if (file != nullptr) X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  }
  ERR_clear_error();  // a system without anchors leaves only the CA file
  return standsForBundle;
}

// A store looks in its memory before its directory.  With the directory in
// the bundle's place, an anchor of the CA file whose subject a system
// anchor shares would hide that one, which the whole bundle in memory did
// not: look such names up in the directory too, so that both stand side by
// side as before.
void AddSystemAnchorsNamedAsLoaded(X509_STORE* store) {
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());  // the one there already
  if (dir == nullptr) return;
  std::vector<X509_NAME*> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) names.push_back(name);
  }
  for (X509_NAME* name : names) {
    if (X509_OBJECT* found = X509_OBJECT_new()) {
      // This brings them into the store; what it hands back is the store's
      // own, without a reference of its own.
      if (X509_LOOKUP_by_subject(dir, X509_LU_X509, name, found) == 1) X509_OBJECT_up_ref_count(found);
      X509_OBJECT_free(found);
    }
    X509_NAME_free(name);
  }
  ERR_clear_error();
}

// The system's anchors plus those of `caFile` (none when empty).  Throws
// ETlsError when the CA file cannot be used.
std::shared_ptr<X509_STORE> NewTrustStore(const std::string& caFile) {
  ERR_clear_error();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw ETlsError("TLS: cannot set up: " + ReasonOf(ERR_get_error()), true);
  const bool directoryForBundle = AddSystemAnchors(store.get());
  if (!caFile.empty()) {
    if (X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
      const std::string reason = ReasonOf(ERR_get_error());
      ERR_clear_error();
      throw ETlsError("TLS: cannot use the CA file \"" + caFile + "\": " + reason, true);
    }
    if (directoryForBundle) AddSystemAnchorsNamedAsLoaded(store.get());
  }
  return store;
}

// A file as it stands: a CA file that changes (or is replaced) is read anew.
struct TFileVersion {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  bool operator==(const TFileVersion& o) const {
    return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
           Modified.tv_nsec == o.Modified.tv_nsec;
  }
};

// Throws ETlsError naming the CA file for what makes it unusable up front.
TFileVersion CaFileVersion(const std::string& caFile) {
  struct stat st {};
  if (stat(caFile.c_str(), &st) != 0) {
    throw ETlsError("TLS: cannot use the CA file \"" + caFile + "\": " + std::strerror(errno), true);
  }
  if (S_ISDIR(st.st_mode)) throw ETlsError("TLS: cannot use the CA file \"" + caFile + "\": it is a directory", true);
  // A FIFO or a device would block the reader or never end.
  if (!S_ISREG(st.st_mode)) {
    throw ETlsError("TLS: cannot use the CA file \"" + caFile + "\": it is not a regular file", true);
  }
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// One store per CA file for the whole process, built by its first client
// (or by CheckTrustFile) and shared by every later one - the workers of a
// batch run, each send of the window.  OpenSSL's store is safe to share
// between threads, and what its directory lookups find stays in it.
struct TStoreEntry {
  TFileVersion Version;
  std::shared_ptr<X509_STORE> Store;
};
std::mutex gStoresLock;
std::map<std::string, TStoreEntry> gStores;

std::shared_ptr<X509_STORE> SharedTrustStore(const std::string& caFile) {
  const TFileVersion version = caFile.empty() ? TFileVersion() : CaFileVersion(caFile);
  InitOpenSsl();
  const std::lock_guard guard(gStoresLock);
  TStoreEntry& entry = gStores[caFile];
  if (!entry.Store || !(entry.Version == version)) {
    entry.Store = NewTrustStore(caFile);
    entry.Version = version;
  }
  return entry.Store;
}

// --- the client certificate -----------------------------------------------------

// Files larger than this hold no certificate chain and key.
constexpr std::size_t kMaxPemBytes = 1 << 20;

// The passphrase callback for every PEM read: OpenSSL's own would prompt on
// the terminal.  Notes that one was wanted and gives none.
int RefusePassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

// The text of a PEM file whole (`what` and the path name it in messages): a
// regular file only, so that a FIFO or a device is refused at once rather
// than waited on.  It may hold a private key: the caller wipes it.
std::string ReadPemFile(const std::string& path, const std::string& what) {
  const auto fail = [&](const std::string& reason) {
    return ETlsError("TLS: cannot use " + what + " \"" + path + "\": " + reason, true);
  };
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw fail(std::strerror(errno));
  struct TClose {
    int Fd;
    ~TClose() { close(Fd); }
  } closeOnExit{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) throw fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw fail("it is a directory");
  if (!S_ISREG(st.st_mode)) throw fail("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPemBytes) throw fail("it is larger than 1 MiB");
  std::string text;
  text.reserve(kMaxPemBytes / 64);  // on the heap from the start, so that growing leaves no copy behind
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      Wipe(buffer, sizeof buffer);
      Wipe(text);
      throw fail(std::strerror(error));
    }
    if (n == 0) break;
    AppendSecret(text, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (text.size() > kMaxPemBytes) {
      Wipe(buffer, sizeof buffer);
      Wipe(text);
      throw fail("it is larger than 1 MiB");
    }
  }
  Wipe(buffer, sizeof buffer);
  return text;
}

// A client certificate, the rest of its chain and its private key, read
// from PEM files; throws ETlsError naming the file and what is wrong.
class TClientIdentity {
 public:
  TClientIdentity(const std::string& certFile, const std::string& keyFile) {
    if (certFile.empty()) {
      throw ETlsError("TLS: the client key \"" + keyFile + "\" is given without its certificate", true);
    }
    std::string certText = ReadPemFile(certFile, "the client certificate");
    TWipeGuard wipeCert(certText);
    ReadCertificates(certText, certFile);
    std::string keyText;
    TWipeGuard wipeKey(keyText);
    if (!keyFile.empty()) keyText = ReadPemFile(keyFile, "the client key");
    ReadKey(keyFile.empty() ? certText : keyText, keyFile.empty() ? certFile : keyFile);
    if (X509_check_private_key(cert_.get(), key_.get()) != 1) {
      ERR_clear_error();
      throw ETlsError("TLS: the client key \"" + (keyFile.empty() ? certFile : keyFile) +
                          "\" does not belong to the certificate \"" + certFile + "\"",
                      true);
    }
  }
  TClientIdentity(const TClientIdentity&) = delete;
  TClientIdentity& operator=(const TClientIdentity&) = delete;

  // Sets the context up to present them; false on a failure (OpenSSL's
  // error queue says why).
  bool UseIn(SSL_CTX* ctx) const {
    if (SSL_CTX_use_certificate(ctx, cert_.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) return false;
    for (const auto& cert : chain_) {
      if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) return false;
    }
    return true;
  }

 private:
  static std::unique_ptr<BIO, int (*)(BIO*)> Reader(const std::string& text) {
    return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
  }

  void ReadCertificates(const std::string& text, const std::string& file) {
    const auto fail = [&](const std::string& reason) {
      return ETlsError("TLS: cannot use the client certificate \"" + file + "\": " + reason, true);
    };
    ERR_clear_error();
    const auto bio = Reader(text);
    if (!bio) throw fail(ReasonOf(ERR_get_error()));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, RefusePassphrase, nullptr)) {
      if (cert_) {
        chain_.emplace_back(cert, X509_free);
      } else {
        cert_.reset(cert);
      }
    }
    // The end of the text is the one failure expected.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE) throw fail(ReasonOf(error));
    if (cert_ == nullptr) throw fail("there is no certificate in it");
  }

  void ReadKey(const std::string& text, const std::string& file) {
    const auto fail = [&](const std::string& reason) {
      return ETlsError("TLS: cannot use the client key \"" + file + "\": " + reason, true);
    };
    // OpenSSL's decoders name no reason of their own for text without a key.
    if (text.find("PRIVATE KEY-----") == std::string::npos) throw fail("there is no private key in it");
    ERR_clear_error();
    const auto bio = Reader(text);
    if (!bio) throw fail(ReasonOf(ERR_get_error()));
    bool asked = false;
    key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &asked));
    if (key_) return;
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (asked) throw fail("it is protected by a passphrase, which cannot be asked for: give the key without one");
    throw fail(ReasonOf(error));
  }

  using TCert = std::unique_ptr<X509, void (*)(X509*)>;
  TCert cert_{nullptr, X509_free};
  std::vector<TCert> chain_;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace

void CheckTrustFile(const std::string& caFile) { SharedTrustStore(caFile); }

void CheckClientCertificate(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty() && keyFile.empty()) return;
  const TClientIdentity identity(certFile, keyFile);
}

namespace testing {

void SetSystemTrustPaths(const char* dir, const char* file) {
  static TSystemTrustPaths paths;
  const std::lock_guard guard(gStoresLock);
  gStores.clear();
  if (dir == nullptr) {
    gTestTrustPaths = nullptr;
    return;
  }
  paths = {dir, file != nullptr ? file : ""};
  gTestTrustPaths = &paths;
}

}  // namespace testing

// --- TTlsClient ----------------------------------------------------------------

TTlsClient::TTlsClient(TTlsSetup setup) : setup_(std::move(setup)), store_(SharedTrustStore(setup_.CaFile)) {
  std::optional<TClientIdentity> identity;
  if (!setup_.ClientCert.empty() || !setup_.ClientKey.empty()) identity.emplace(setup_.ClientCert, setup_.ClientKey);
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) throw ETlsError("TLS: cannot set up: " + ReasonOf(ERR_get_error()), true);
  if (identity && !identity->UseIn(ctx_)) {
    const std::string reason = ReasonOf(ERR_get_error());
    ERR_clear_error();
    SSL_CTX_free(ctx_);
    throw ETlsError("TLS: cannot use the client certificate \"" + setup_.ClientCert + "\": " + reason, true);
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx_, store_.get());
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
// protocol can name what the server offered; whether it asked for a client
// certificate; and its session tickets, the sign in TLS 1.3 that it
// accepted the client's part of the handshake.
void TTlsConnection::OnMessage(int writeP, int /*version*/, int contentType, const void* buf, std::size_t len,
                               SSL* /*ssl*/, void* arg) {
  if (writeP != 0 || contentType != SSL3_RT_HANDSHAKE || len < 1) return;
  auto* self = static_cast<TTlsConnection*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  switch (bytes[0]) {
    case SSL3_MT_SERVER_HELLO:
      if (len >= 6) self->serverHelloVersion_ = (bytes[4] << 8) | bytes[5];
      break;
    case SSL3_MT_CERTIFICATE_REQUEST:
      self->certificateRequested_ = true;
      break;
    case SSL3_MT_NEWSESSION_TICKET:
      self->ticketSeen_ = true;
      break;
    default:
      break;
  }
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
    // After asking for a client certificate, the server's alert (or its
    // hanging up) is its verdict on the one it got, or on the lack of one.
    const bool alert = ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) >= SSL_AD_REASON_OFFSET;
    const bool serverEnded = alert || error == SSL_ERROR_ZERO_RETURN ||
                             (error == SSL_ERROR_SYSCALL && first == 0) ||
                             ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (certificateRequested_ && serverEnded && SSL_get_certificate(ssl_) == nullptr) {
      throw ETlsError(kCertificateDemanded, true);
    }
    std::string message = "TLS handshake failed: " + ReasonOf(first);
    if (certificateRequested_ && serverEnded) {
      message += " (the gateway did not accept the client certificate)";
    } else if (serverHelloVersion_ != 0 && serverHelloVersion_ < TLS1_2_VERSION) {
      message += " (the server offers " + VersionName(serverHelloVersion_) + "; TLSv1.2 or TLSv1.3 is required)";
    } else if (ERR_GET_REASON(first) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
      message += " (the server accepts neither TLSv1.2 nor TLSv1.3)";
    }
    throw ETlsError(message, true);
  }
  tcp_->Control().Connecting = false;
  established_ = true;
  resumed_ = SSL_session_reused(ssl_) == 1;
  if (certificateRequested_ && SSL_get_certificate(ssl_) == nullptr && SSL_version(ssl_) >= TLS1_3_VERSION) {
    AwaitVerdict();
  }
}

// In TLS 1.3 the client's handshake ends with its Finished, before the
// server has judged what came with it: a server that requires a client
// certificate says so only afterwards, in an alert that would otherwise
// meet the request on its way.  So when a certificate was asked for and
// none was sent, the server's next word is awaited first: its session
// tickets (it accepted), its alert or its close (refused: nothing was
// sent).  At most a second, and never past the connect limit; a server
// that says nothing in that time gets the request.
void TTlsConnection::AwaitVerdict() {
  constexpr auto kLongest = std::chrono::seconds(1);
  const TSteadyClock::time_point end = std::min(TSteadyClock::now() + kLongest, tcp_->Control().ConnectDeadline);
  char byte = 0;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    // A peek takes the tickets in and leaves any application data unread.
    const int rc = SSL_peek_ex(ssl_, &byte, 1, &n);
    if (rc == 1 || ticketSeen_) return;
    const int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TSteadyClock::now()).count();
      if (left <= 0) return;
      try {
        tcp_->WaitReady(error == SSL_ERROR_WANT_READ ? TWaitFor::Readable : TWaitFor::Writable,
                        static_cast<int>(left));
      } catch (const EReadTimeout&) {
        return;  // this wait's own limit: nothing was said
      }
      continue;
    }
    broken_ = true;
    ERR_clear_error();
    throw ETlsError(kCertificateDemanded, true);
  }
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
