#include "demo-gateway/gateway_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <thread>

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

}  // namespace

struct TDemoGatewayServer::TImpl {
  TImpl(TDemoAccount a, std::ostream& r, std::ostream& l) : account(std::move(a)), records(r), log(l) {}

  TDemoAccount account;
  std::ostream& records;
  std::ostream& log;
  std::mutex outputMutex;  // handlers run on the library's worker threads
  httplib::Server server;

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

TDemoGatewayServer::TDemoGatewayServer(TDemoAccount account, std::ostream& records, std::ostream& log)
    : Now([] { return std::chrono::system_clock::now(); }),
      impl_(std::make_unique<TImpl>(std::move(account), records, log)) {
  TImpl& impl = *impl_;
  httplib::Server& server = impl.server;
  server.set_payload_max_length(kMaxReadBodyBytes);
  // The library's default adds SO_REUSEPORT, which lets a second gateway
  // bind the same port and take part of its requests; a port in use must
  // fail to bind instead.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // With a content reader the library leaves the body to us (it would
  // otherwise parse a form body itself and refuse one above 8 KiB).  Only
  // one byte beyond kMaxBodyBytes is kept: enough for the check to see that
  // the body is too long; the rest is read and dropped.
  server.Post(kSendPath, [this, &impl](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    std::string body;
    const auto keep = [&body](const char* data, std::size_t length) {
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
      res.status = announced > kMaxReadBodyBytes ? 413 : 400;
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
  if (port == 0) return impl_->server.bind_to_any_port(host);
  return impl_->server.bind_to_port(host, port) ? port : -1;
}

bool TDemoGatewayServer::Run() {
  {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->stopRequested) return true;
    impl_->runEntered = true;
  }
  const bool ok = impl_->server.listen_after_bind();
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
  while (!impl_->server.is_running() && !impl_->runFinished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace tarvik::demo
