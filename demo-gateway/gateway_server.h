// SPDX-License-Identifier: Apache-2.0
// The demo gateway's HTTP side, on cpp-httplib: POST /sdk/send goes through
// CheckSendRequest; accepted messages are written to `records` as one line
// each, every request is logged to `log` (never the password digest).
// Other paths answer 404, other methods on /sdk/send 405 with "Allow: POST".
// Over plain HTTP, or HTTPS with a certificate and key from PEM files.
//
// No number of slow or stalled clients holds the workers: a connection
// gets a worker only once a request's head has arrived whole (see
// connection_gate.h), each request must arrive within kRequestDeadline of
// its first byte, every other read and write waits at most kIoTimeout, and
// an idle connection closes after as long; up to kMaxWorkers requests are
// served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "demo-gateway/send_check.h"

namespace tarvik::demo {

// cpp-httplib reads no body longer than this; a longer one gets status 413
// without a result code.  Bodies up to it but above kMaxBodyBytes get code 6.
inline constexpr std::size_t kMaxReadBodyBytes = 1024 * 1024;

inline constexpr std::chrono::seconds kIoTimeout{2};
inline constexpr std::chrono::milliseconds kRequestDeadline{5000};
inline constexpr std::size_t kMaxWorkers = 1024;

struct TTlsFiles {
  std::string CertFile;  // the certificate chain, leaf first
  std::string KeyFile;   // its private key, not encrypted
};

class TDemoGatewayServer {
 public:
  // With `tls`, serves HTTPS (TLS 1.2 and 1.3); throws std::runtime_error
  // with OpenSSL's reason when the files cannot be used.
  TDemoGatewayServer(TDemoAccount account, std::ostream& records, std::ostream& log,
                     const std::optional<TTlsFiles>& tls = std::nullopt);
  ~TDemoGatewayServer();
  TDemoGatewayServer(const TDemoGatewayServer&) = delete;
  TDemoGatewayServer& operator=(const TDemoGatewayServer&) = delete;

  // Returns the bound port (the chosen one for port 0), or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop(); false when the server could not run.
  bool Run();
  // Safe from any thread, also before Run() has started serving.
  void Stop();

  // How long a request may take to arrive, from its first byte; read when
  // Run() starts.
  std::chrono::milliseconds RequestDeadline = kRequestDeadline;

  // The clock for the records; the system clock unless a test sets it.
  std::function<std::chrono::system_clock::time_point()> Now;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tarvik::demo
