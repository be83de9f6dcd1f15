// The demo gateway's HTTP side, on cpp-httplib: POST /sdk/send goes through
// CheckSendRequest; accepted messages are written to `records` as one line
// each, every request is logged to `log` (never the password digest).
// Other paths answer 404, other methods on /sdk/send 405 with "Allow: POST".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "demo-gateway/send_check.h"

namespace tarvik::demo {

// cpp-httplib reads no body longer than this; a longer one gets status 413
// without a result code.  Bodies up to it but above kMaxBodyBytes get code 6.
inline constexpr std::size_t kMaxReadBodyBytes = 1024 * 1024;

class TDemoGatewayServer {
 public:
  TDemoGatewayServer(TDemoAccount account, std::ostream& records, std::ostream& log);
  ~TDemoGatewayServer();
  TDemoGatewayServer(const TDemoGatewayServer&) = delete;
  TDemoGatewayServer& operator=(const TDemoGatewayServer&) = delete;

  // Returns the bound port (the chosen one for port 0), or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop(); false when the server could not run.
  bool Run();
  // Safe from any thread, also before Run() has started serving.
  void Stop();

  // The clock for the records; the system clock unless a test sets it.
  std::function<std::chrono::system_clock::time_point()> Now;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tarvik::demo
