// SPDX-License-Identifier: Apache-2.0
#include "demo-gateway/gateway_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "demo-gateway/connection_gate.h"
#include "demo-gateway/record.h"

namespace tarvik::demo {
namespace {

constexpr const char* kSendPath = "/sdk/send";
constexpr const char* kTextType = "text/plain; charset=utf-8";

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// OpenSSL's reason for the last failure on this thread.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// The TLS settings of the gateway: TLS 1.2 and 1.3, the certificate chain
// and its key from PEM files.
struct TCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TTlsContext = std::unique_ptr<SSL_CTX, TCtxFree>;

TTlsContext MakeTlsContext(const TTlsFiles& tls) {
  ERR_clear_error();
  TTlsContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("cannot set up TLS: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An encrypted key fails instead of asking for its passphrase.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.CertFile.c_str()) != 1)
    throw std::runtime_error("cannot use the certificate file '" + tls.CertFile + "': " + OpenSslReason());
  // This also checks that the key is the certificate's ("key values mismatch").
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot use the key file '" + tls.KeyFile + "': " + OpenSslReason());
  return ctx;
}

// The library's view of one of the gate's connections: what the gate read
// ahead first, then the socket (or TLS), each wait bounded by kIoTimeout
// and, while a request is read, by its deadline.
class TGateStream : public httplib::Stream {
 public:
  explicit TGateStream(TConnection& connection) : c_(connection) {}

  bool is_readable() const override {
    return !c_.Buffer.empty() || c_.Pending() || c_.Wait(TConnection::TIo::WantRead, ReadLimit());
  }
  bool is_writable() const override {
    return c_.Wait(TConnection::TIo::WantWrite, TGateClock::now() + kIoTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!c_.Buffer.empty()) {
      const std::size_t n = std::min(size, c_.Buffer.size());
      std::memcpy(ptr, c_.Buffer.data(), n);
      c_.Buffer.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const TConnection::TIoResult step = c_.Read(ptr, size);
      if (step.State == TConnection::TIo::Done) return static_cast<ssize_t>(step.Bytes);
      if (step.State == TConnection::TIo::Closed) return 0;
      if (step.State == TConnection::TIo::Failed || !c_.Wait(step.State, ReadLimit())) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const TConnection::TIoResult step = c_.Write(ptr + done, size - done);
      if (step.State == TConnection::TIo::Done) {
        done += step.Bytes;
      } else if (step.State == TConnection::TIo::Failed || step.State == TConnection::TIo::Closed ||
                 !c_.Wait(step.State, TGateClock::now() + kIoTimeout)) {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(getsockname, ip, port); }
  socket_t socket() const override { return c_.Fd; }

 private:
  TGateClock::time_point ReadLimit() const { return std::min(c_.Deadline, TGateClock::now() + kIoTimeout); }

  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (get(c_.Fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  TConnection& c_;
};

// The library parses, routes and answers requests; its accept loop hands
// each connection to the gate at once (the task queue runs the hand-over
// in place), and the gate hands it back here, on a worker, when a request
// has arrived.
class THttpServer : public httplib::Server {
 public:
  // Before the server runs.
  void StartGate(SSL_CTX* tls, std::chrono::milliseconds requestDeadline) {
    gate_ = std::make_unique<TConnectionGate>(
        kMaxWorkers, tls, [this](std::shared_ptr<TConnection> c) { Serve(std::move(c)); }, requestDeadline,
        std::chrono::duration_cast<std::chrono::milliseconds>(kIoTimeout));
  }
  void StopGate() {
    if (gate_) gate_->Shutdown();
  }

 private:
  struct TInPlace : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

 public:
  THttpServer() {
    new_task_queue = [] { return new TInPlace; };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (gate_) gate_->Admit(sock);
    else close(sock);
    return true;
  }

  // Requests of one connection, as long as they come without waiting:
  // a kept-alive connection waits for its next one in the gate.
  void Serve(std::shared_ptr<TConnection> connection) {
    for (;;) {
      TGateStream stream(*connection);
      const bool last = ++connection->Requests >= keep_alive_max_count_;
      bool closed = false;
      if (!process_request(stream, last, closed, nullptr) || closed || last || svr_sock_ == INVALID_SOCKET) return;
      connection->Started = !connection->Buffer.empty() || connection->Pending();
      if (!connection->Started) {
        connection->Deadline = TGateClock::now() + gate_->IdleTimeout();
        gate_->Park(std::move(connection));
        return;
      }
      connection->Deadline = TGateClock::now() + gate_->RequestDeadline();
    }
  }

  std::unique_ptr<TConnectionGate> gate_;
};

}  // namespace

struct TDemoGatewayServer::TImpl {
  TImpl(TDemoAccount a, std::ostream& r, std::ostream& l, const std::optional<TTlsFiles>& tls)
      : account(std::move(a)), records(r), log(l), tls(tlsFiles(tls)), server(std::make_unique<THttpServer>()) {}

  static TTlsContext tlsFiles(const std::optional<TTlsFiles>& files) {
    return files ? MakeTlsContext(*files) : TTlsContext();
  }

  TDemoAccount account;
  std::ostream& records;
  std::ostream& log;
  std::mutex outputMutex;  // handlers run on the gate's worker threads
  TTlsContext tls;         // before the server, which uses it
  std::unique_ptr<THttpServer> server;
  int listenSocket = -1;

  // The library's stop() does nothing until the server loop runs, so a
  // Stop() that comes between Bind() and the loop's start must wait for it.
  std::mutex runMutex;
  bool runEntered = false;
  bool stopRequested = false;
  std::atomic<bool> runFinished = false;

  void Log(const std::string& line) {
    std::lock_guard lock(outputMutex);
    log << line << '\n';
    log.flush();
  }
};

TDemoGatewayServer::TDemoGatewayServer(TDemoAccount account, std::ostream& records, std::ostream& log,
                                       const std::optional<TTlsFiles>& tls)
    : Now([] { return std::chrono::system_clock::now(); }),
      impl_(std::make_unique<TImpl>(std::move(account), records, log, tls)) {
  TImpl& impl = *impl_;
  httplib::Server& server = *impl.server;
  server.set_payload_max_length(kMaxReadBodyBytes);
  // The library's default adds SO_REUSEPORT, which lets a second gateway
  // bind the same port and take part of its requests; a port in use must
  // fail to bind instead.  The socket is kept to deepen its accept queue.
  server.set_socket_options([&impl](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl.listenSocket = sock;
  });

  // With a content reader the library leaves the body to us (it would
  // otherwise parse a form body itself and refuse one above 8 KiB).  Only
  // one byte beyond kMaxBodyBytes is kept: enough for the check to see that
  // the body is too long; the rest up to kMaxReadBodyBytes is read and
  // dropped.  The library refuses a declared length above that before it
  // calls us, but reads a chunked body as it comes: that one is cut off
  // here as soon as it passes the limit, unread beyond it.
  server.Post(kSendPath, [this, &impl](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    std::string body;
    std::size_t received = 0;
    bool tooLarge = false;
    const auto keep = [&](const char* data, std::size_t length) {
      received += length;
      if (received > kMaxReadBodyBytes) {
        tooLarge = true;
        return false;
      }
      if (body.size() <= kMaxBodyBytes) body.append(data, std::min(length, kMaxBodyBytes + 1 - body.size()));
      return true;
    };
    const bool complete = req.is_multipart_form_data()
                              ? reader([](const httplib::MultipartFormData&) { return true; },
                                       [](const char*, std::size_t) { return true; })
                              : reader(keep);
    if (!complete) {
      // The library refused the body (longer than kMaxReadBodyBytes) or the
      // peer sent less than it announced: no result code for either.
      std::uint64_t announced = 0;
      const std::string length = req.get_header_value("Content-Length");
      std::from_chars(length.data(), length.data() + length.size(), announced);
      res.status = tooLarge || announced > kMaxReadBodyBytes ? 413 : 400;
      // The rest of a refused body is never read: nothing more on this
      // connection could be understood.
      res.set_header("Connection", "close");
      return;
    }
    const TSendCheck check = CheckSendRequest(req.get_header_value("Content-Type"), body, impl.account);
    res.status = 200;
    res.set_content(ResultReply(check.Code), kTextType);
    std::string line = req.remote_addr + " POST " + kSendPath + ": " + ResultReply(check.Code) + " " +
                       std::string(ResultMeaning(check.Code));
    if (check.Code != TResultCode::Accepted && !check.Detail.empty() &&
        check.Detail != ResultMeaning(check.Code)) {
      line += " (" + check.Detail + ")";
    }
    if (check.Code == TResultCode::Accepted) {
      const std::string record = FormatRecord(IsoLocalTime(Now()), check.Recipients, check.Message);
      std::lock_guard lock(impl.outputMutex);
      impl.records << record;
      impl.records.flush();
    }
    impl.Log(line);
  });

  const httplib::Server::Handler notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content(std::string(StatusText(405)) + "\n", kTextType);
  };
  server.Get(kSendPath, notAllowed);  // HEAD too: the library routes it to Get
  server.Put(kSendPath, notAllowed);
  server.Patch(kSendPath, notAllowed);
  server.Delete(kSendPath, notAllowed);
  server.Options(kSendPath, notAllowed);

  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(std::string(StatusText(res.status)) + "\n", kTextType);
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_logger([&impl](const httplib::Request& req, const httplib::Response& res) {
    // The send handler logs its own line, with the result code.
    if (req.method == "POST" && req.path == kSendPath && res.status == 200) return;
    impl.Log(req.remote_addr + " " + req.method + " " + req.path + ": " + std::to_string(res.status) + " " +
             StatusText(res.status));
  });
}

TDemoGatewayServer::~TDemoGatewayServer() = default;

int TDemoGatewayServer::Bind(const std::string& host, int port) {
  httplib::Server& server = *impl_->server;
  const int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
  // The library listens with a backlog of 5: a burst of connections beyond
  // it waits a second or more for the retried SYN.
  if (bound > 0 && impl_->listenSocket >= 0) listen(impl_->listenSocket, SOMAXCONN);
  return bound;
}

bool TDemoGatewayServer::Run() {
  {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->stopRequested) return true;
    impl_->runEntered = true;
  }
  impl_->server->StartGate(impl_->tls.get(), RequestDeadline);
  const bool ok = impl_->server->listen_after_bind();
  impl_->server->StopGate();
  impl_->runFinished = true;
  return ok;
}

void TDemoGatewayServer::Stop() {
  bool running;
  {
    std::lock_guard lock(impl_->runMutex);
    impl_->stopRequested = true;
    running = impl_->runEntered;
  }
  if (!running) return;
  while (!impl_->server->is_running() && !impl_->runFinished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server->stop();
}

}  // namespace tarvik::demo
