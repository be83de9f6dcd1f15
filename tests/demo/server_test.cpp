// The demo gateway over real sockets: the in-process server on a free
// loopback port, spoken to by a raw socket and by our own gateway client,
// and the built program as a process (password on stdin, SIGTERM stops it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <thread>

#include "demo-gateway/gateway_server.h"
#include "demo-gateway/record.h"
#include "digest/md5.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "tests/fixtures/child_process.h"

namespace tarvik::demo {
namespace {

constexpr const char* kPassword = "s3cret pw";

std::string UpperDigest(std::string_view password) {
  std::string hex = Md5HexOfText(password);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The send command's five lines.
TFieldList SendFields(std::string_view password, std::string_view content, std::string_view aimcodes) {
  return {"accName=demo", "accPwd=" + UpperDigest(password), "content=" + std::string(content),
          "aimcodes=" + std::string(aimcodes), "dataTypestring"};
}

struct TReply {
  int Status = 0;
  std::string Head;
  std::string Body;
};

// One request on a fresh connection, read until the reply's Content-Length
// is complete or the server closes; every wait is bounded so that a broken
// server fails the test instead of hanging it.
TReply Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TReply reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
    close(fd);
    return reply;
  }
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string data;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    data.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = data.find("\r\nContent-Length: ");
      if (at < headEnd) length = std::strtoul(data.c_str() + at + 18, nullptr, 10);
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
  }
  close(fd);
  if (headEnd == std::string::npos) {
    ADD_FAILURE() << "no complete reply head: " << data;
    return reply;
  }
  reply.Head = data.substr(0, headEnd + 2);
  reply.Body = data.substr(headEnd + 4);
  if (reply.Head.size() > 12) reply.Status = std::atoi(reply.Head.c_str() + 9);
  return reply;
}

std::string Post(int port, std::string_view body, std::string_view target = "/sdk/send",
                 std::string_view method = "POST", std::string_view type = "application/x-www-form-urlencoded") {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n";
  req += "Connection: keep-alive\r\nContent-Type: " + std::string(type) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/html, */*\r\n";
  req += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
  req += body;
  return req;
}

bool HeadHas(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

class DemoGatewayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TDemoGatewayServer>(TDemoAccount("demo", kPassword), records_, log_);
    server_->Now = [] { return std::chrono::system_clock::from_time_t(1714536000); };
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(log_.str().find(UpperDigest(kPassword)), std::string::npos) << "the log shows the digest";
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sdk/send"; }

  std::ostringstream records_;
  std::ostringstream log_;
  std::unique_ptr<TDemoGatewayServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(DemoGatewayServer, AcceptsTheClientsFormAndPrintsOneRecord) {
  TIdHTTP http;
  const std::string body = http.PostForm(Url(), SendFields(kPassword, "你好，世界\r\n第二行", "13800000000,13900000000"));
  EXPECT_EQ(body, "0");
  const std::string record = records_.str();
  EXPECT_TRUE(record.starts_with(IsoLocalTime(std::chrono::system_clock::from_time_t(1714536000)) + "\t")) << record;
  EXPECT_TRUE(record.ends_with("\t13800000000,13900000000\t你好，世界\\r\\n第二行\n")) << record;
  EXPECT_NE(log_.str().find("POST /sdk/send: 0 accepted"), std::string::npos) << log_.str();
}

TEST_F(DemoGatewayServer, RejectionsAnswerTheirCodeAndPrintNothing) {
  const struct {
    const char* Name;
    TFieldList Fields;
    const char* Want;
  } rows[] = {
      {"wrong_password", SendFields("s3cret pw ", "hi", "13800000000"), "1"},
      {"bad_recipient", SendFields(kPassword, "hi", "138-0000"), "3"},
      {"empty_message", SendFields(kPassword, "", "13800000000"), "4"},
      {"gbk_message", SendFields(kPassword, "\xB3\xC9\xB9\xA6", "13800000000"), "5"},
  };
  for (const auto& row : rows) {
    TIdHTTP http;
    EXPECT_EQ(http.PostForm(Url(), row.Fields), row.Want) << row.Name;
  }
  EXPECT_EQ(records_.str(), "");
}

TEST_F(DemoGatewayServer, ReplyIsPlainUtf8Text) {
  const TReply reply = Exchange(port_, Post(port_, "accName=demo"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_TRUE(HeadHas(reply.Head, "Content-Type: text/plain; charset=utf-8")) << reply.Head;
  EXPECT_EQ(reply.Body, "2");
}

TEST_F(DemoGatewayServer, OtherPathsAndMethods) {
  const struct {
    const char* Name;
    std::string Method;
    std::string Target;
    int Status;
  } rows[] = {
      {"root", "GET", "/", 404},
      {"post_elsewhere", "POST", "/sdk/sendx", 404},
      {"trailing_slash", "POST", "/sdk/send/", 404},
      {"directory", "POST", "/sdk/", 404},
      {"get", "GET", "/sdk/send", 405},
      {"head", "HEAD", "/sdk/send", 405},
      {"put", "PUT", "/sdk/send", 405},
      {"delete", "DELETE", "/sdk/send", 405},
      {"options", "OPTIONS", "/sdk/send", 405},
  };
  for (const auto& row : rows) {
    const TReply reply = Exchange(port_, Post(port_, "", row.Target, row.Method));
    EXPECT_EQ(reply.Status, row.Status) << row.Name << "\n" << reply.Head;
    EXPECT_EQ(HeadHas(reply.Head, "Allow: POST"), row.Status == 405) << row.Name << "\n" << reply.Head;
  }
  EXPECT_EQ(records_.str(), "");
}

TEST_F(DemoGatewayServer, StatusFailureReachesTheClientWithItsStatusLine) {
  TIdHTTP http;
  try {
    http.PostForm("http://127.0.0.1:" + std::to_string(port_) + "/sms/send", SendFields(kPassword, "hi", "138"));
    FAIL() << "a 404 must fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
  }
}

TEST_F(DemoGatewayServer, BodyLimits) {
  // Above the check's limit but read whole: a result code.
  const std::string big = "content=" + std::string(kMaxBodyBytes, 'x');
  TReply reply = Exchange(port_, Post(port_, big));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "6");
  // Above what the server reads at all: a status, no code.  (The library
  // drains the announced body before it answers, so the body is sent.)
  reply = Exchange(port_, Post(port_, std::string(kMaxReadBodyBytes + 1, 'x')));
  EXPECT_EQ(reply.Status, 413);
}

TEST_F(DemoGatewayServer, FormOfAnotherTypeIsMalformed) {
  EXPECT_EQ(Exchange(port_, Post(port_, "a=1", "/sdk/send", "POST", "text/html")).Body, "7");
  EXPECT_EQ(Exchange(port_, Post(port_, "--b\r\nContent-Disposition: form-data; name=\"accName\"\r\n\r\ndemo\r\n--b--\r\n",
                                 "/sdk/send", "POST", "multipart/form-data; boundary=b")).Body,
            "7");
}

TEST(DemoGatewayServerLifecycle, StopBeforeRunReturnsAtOnce) {
  std::ostringstream records, log;
  TDemoGatewayServer server(TDemoAccount("demo", "pw"), records, log);
  ASSERT_GT(server.Bind("127.0.0.1", 0), 0);
  server.Stop();
  EXPECT_TRUE(server.Run());
}

TEST(DemoGatewayServerLifecycle, BindFailsOnAPortInUse) {
  std::ostringstream records, log;
  TDemoGatewayServer first(TDemoAccount("demo", "pw"), records, log);
  const int port = first.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  TDemoGatewayServer second(TDemoAccount("demo", "pw"), records, log);
  EXPECT_EQ(second.Bind("127.0.0.1", port), -1);
}

// The program itself, as the run script uses it.
class TProcess : public fixture::TChildProcess {
 public:
  explicit TProcess(std::vector<std::string> args) : TChildProcess(WithProgram(std::move(args))) {}

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), TARVIK_GATEWAY_DEMO_PATH);
    return args;
  }
};

TEST(DemoGatewayProgram, ServesUntilSigterm) {
  TProcess gateway({"--listen", "127.0.0.1:0", "--user", "demo", "--password-stdin"});
  gateway.Write(std::string(kPassword) + "\r\n");
  const std::string err = gateway.ReadUntil(2, "/sdk/send");
  const std::size_t at = err.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::atoi(err.c_str() + at + 17);
  ASSERT_GT(port, 0) << err;

  TIdHTTP http;
  EXPECT_EQ(http.PostForm("http://127.0.0.1:" + std::to_string(port) + "/sdk/send",
                          SendFields(kPassword, "你好，世界", "13800000000")),
            "0");
  EXPECT_TRUE(gateway.ReadUntil(1, "\n").ends_with("\t13800000000\t你好，世界\n"));

  kill(gateway.Pid(), SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_NE(gateway.ReadUntil(2, "stopped").find("stopped"), std::string::npos);
}

TEST(DemoGatewayProgram, RefusesToStartWithoutAPassword) {
  TProcess empty({"--password-stdin"});
  empty.Write("\n");
  EXPECT_EQ(empty.Wait(), 1);
  EXPECT_NE(empty.ReadUntil(2, "empty").find("password is empty"), std::string::npos);

  TProcess none({"--listen", "127.0.0.1:0"});
  EXPECT_EQ(none.Wait(), 2);
  EXPECT_NE(none.ReadUntil(2, "--help").find("--password-file FILE or --password-stdin"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::demo
