// SPDX-License-Identifier: Apache-2.0
// The demo gateway over real sockets: the in-process server on a free
// loopback port, spoken to by a raw socket and by our own gateway client,
// and the built program as a process (password on stdin, SIGTERM stops it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "demo-gateway/gateway_server.h"
#include "demo-gateway/record.h"
#include "digest/md5.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/test_pki.h"
#include "tests/fixtures/tls_client.h"

namespace tarvik::demo {
namespace {

// Drives the demo gateway through real connections and checks what comes back, together with the
// record and log streams it was given. In-process tests follow one order: construct the server,
// bind it to a port the system picks, run it on its own thread, talk to it, then stop it and join
// the thread. Requests go out as raw bytes built and exchanged by small helpers here, through
// TIdHTTP, or through a TLS test client. Several tests hold many or unfinished connections open to
// check deadlines and fairness. The last group launches the built program as a child process and
// learns its port from its error output.
constexpr const char* kPassword = "s3cret pw";

std::string UpperDigest(std::string_view password) {
  std::string hex = Md5HexOfText(password);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// The send command's five lines.
TFieldList SendFields(std::string_view password, std::string_view content, std::string_view aimcodes) {
  // The last entry has no '=' on purpose of the send format, and the sends below are expected to
  // be accepted with it present.
  return {"accName=demo", "accPwd=" + UpperDigest(password), "content=" + std::string(content),
          "aimcodes=" + std::string(aimcodes), "dataTypestring"};
}

// Status stays 0 when no reply could be read, so a failed exchange cannot match an expected status
// by accident. Head runs from the status line through the line break of the last header, and Body
// is whatever followed the blank line.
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
  // The five seconds apply to each recv separately, not to the whole exchange. A recv that times
  // out returns -1, which ends the read loop below like a close does.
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
  // With MSG_NOSIGNAL a peer that has already closed gives an error return; without it SIGPIPE
  // would end the whole test process.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string data;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    data.append(buf, static_cast<std::size_t>(n));
    // The search runs over all data gathered so far, so a blank line split between two reads is
    // still found. Once headEnd is set the first test is false, and the length is parsed a single
    // time.
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      // The offset 18 is the length of "\r\nContent-Length: ". When the header is absent, find
      // gives npos, which is not below headEnd, so length stays 0 and the reply counts as complete
      // at the end of its head. A match inside the body is ruled out by the same comparison.
      const std::size_t at = data.find("\r\nContent-Length: ");
      if (at < headEnd) length = std::strtoul(data.c_str() + at + 18, nullptr, 10);
    }
    // The 4 covers the blank line's "\r\n\r\n". With headEnd at 120 and a length of 1, reading
    // stops at 125 bytes, without waiting for the server to close a kept-alive connection.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
  }
  close(fd);
  if (headEnd == std::string::npos) {
    ADD_FAILURE() << "no complete reply head: " << data;
    return reply;
  }
  // Two bytes past headEnd keep the line break of the last header, which HeadHas needs in order to
  // match that header too.
  reply.Head = data.substr(0, headEnd + 2);
  reply.Body = data.substr(headEnd + 4);
  // "HTTP/1.1 " is nine characters, so the status digits start at offset 9 and atoi stops at the
  // space after them. The size check keeps that offset inside the string.
  if (reply.Head.size() > 12) reply.Status = std::atoi(reply.Head.c_str() + 9);
  return reply;
}

// Builds a request whose Content-Length always comes from the body, even when it is empty; the
// chunked test depends on finding "Content-Length: 0" there. It asks for keep-alive under
// HTTP/1.0, so a reader must go by the reply's length and not by the close.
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

// Matches a complete header line, exact in case and spacing. The leading line break means the
// status line itself can never match, and a longer value that merely starts with the wanted text
// does not count.
bool HeadHas(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Runs one server per test. The two streams are declared before server_, so they are destroyed
// after it and the server never outlives what it was given to write to.
class DemoGatewayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TDemoGatewayServer>(TDemoAccount("demo", kPassword), records_, log_);
    // A fixed clock makes the time in the record predictable. It is set before the thread starts,
    // so no request can see the real clock and the assignment does not race with one.
    server_->Now = [] { return std::chrono::system_clock::from_time_t(1714536000); };
    // Port 0 lets the system choose a free port, and Bind returns the one chosen, so tests running
    // side by side do not collide.
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop has to come before join, because Run returns only once it is told to. The thread is not
    // joinable when SetUp gave up on the port, since TearDown runs even then. The digest check
    // applies to every test that uses this fixture.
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
  // Read as soon as the reply is in, so the check holds only if the gateway writes the record
  // before it answers.
  const std::string record = records_.str();
  EXPECT_TRUE(record.starts_with(IsoLocalTime(std::chrono::system_clock::from_time_t(1714536000)) + "\t")) << record;
  // Fields are separated by tabs, and the line break inside the message appears as the visible
  // characters \r\n. That keeps one send on one line, ended by a single newline.
  EXPECT_TRUE(record.ends_with("\t13800000000,13900000000\t你好，世界\\r\\n第二行\n")) << record;
  EXPECT_NE(log_.str().find("POST /sdk/send: 0 accepted"), std::string::npos) << log_.str();
}

TEST_F(DemoGatewayServer, RejectionsAnswerTheirCodeAndPrintNothing) {
  // Each row spoils one field and leaves the others valid, so the code can be traced to that
  // field: a trailing space changes the digest, a hyphen spoils the number, and 0xB3 cannot begin
  // a UTF-8 character.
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

// Only the account name is sent, so the form is incomplete. The refusal still comes with status
// 200: result codes travel in the body, and the HTTP status says only that the request was
// handled.
TEST_F(DemoGatewayServer, ReplyIsPlainUtf8Text) {
  const TReply reply = Exchange(port_, Post(port_, "accName=demo"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_TRUE(HeadHas(reply.Head, "Content-Type: text/plain; charset=utf-8")) << reply.Head;
  EXPECT_EQ(reply.Body, "2");
}

// The path is matched exactly, so a longer name, a trailing slash and the parent folder all give
// 404. The method matters only once the path is right, where anything but POST gives 405.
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
    // Comparing the two conditions checks both directions: a 405 must name the allowed method, and
    // a 404 must not.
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
    // The exception's text is the bare status line, so a caller can tell an HTTP failure from a
    // result code, which PostForm returns as a string.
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
  // The body is a single byte over the limit, so this also pins down the exact boundary.
  EXPECT_EQ(reply.Status, 413);
}

// A chunked body gets the same 413 as a declared one, as soon as it passes
// the limit: this one never ends, so a server that read it whole would not
// answer at all.
TEST_F(DemoGatewayServer, ChunkedBodyOverTheLimitIsRefusedWithoutReadingItAll) {
  std::string request = Post(port_, "");
  // The 17 characters replaced are the whole of "Content-Length: 0". The header is swapped rather
  // than added to, because a request that carries both gives two conflicting body lengths.
  request.replace(request.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
  const std::string chunk(64 * 1024, 'x');
  char size[16];
  // Chunk sizes are written in hexadecimal, so 65536 becomes "10000".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // The loop runs on until the payload is more than one whole chunk above the limit. With a limit
  // of 100000, sent takes the values 0, 65536 and 131072, giving three chunks and 196608 bytes. No
  // zero-length chunk follows, which is what leaves the body unfinished.
  for (std::size_t sent = 0; sent <= kMaxReadBodyBytes + chunk.size(); sent += chunk.size())
    request += size + chunk + "\r\n";
  const TReply reply = Exchange(port_, request);
  EXPECT_EQ(reply.Status, 413) << reply.Head;
  // The request asked for keep-alive, but the rest of its body is unread, and on a reused
  // connection those bytes would be taken for the next request.
  EXPECT_TRUE(HeadHas(reply.Head, "Connection: close")) << reply.Head;
  EXPECT_EQ(records_.str(), "");
}

// The body must be declared as a URL-encoded form. The multipart case carries a well-formed
// accName field and is still answered with 7, so the type decides and not whether the content
// could be read.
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
  // A stop that arrives before Run must be remembered. Run is called on the test's own thread, so
  // if the stop were lost this test would hang.
  server.Stop();
  EXPECT_TRUE(server.Run());
}

TEST(DemoGatewayServerLifecycle, BindFailsOnAPortInUse) {
  std::ostringstream records, log;
  TDemoGatewayServer first(TDemoAccount("demo", "pw"), records, log);
  // The first server is never run; holding the port through Bind is enough to make the second Bind
  // fail, which it reports as -1 rather than by throwing.
  const int port = first.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  TDemoGatewayServer second(TDemoAccount("demo", "pw"), records, log);
  EXPECT_EQ(second.Bind("127.0.0.1", port), -1);
}

// A connection to 127.0.0.1:`port` that has sent `bytes`; -1 on a failure.
int OpenAndSend(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The checks run in order and stop at the first failure, so connect never sees a bad descriptor.
  // A socket that was opened but not used is closed here; the caller owns, and must close, only a
  // non-negative result.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Two thousand clients that send one header byte every 1.5 s and five
// hundred that sent half a request and wait, all open at once (more than
// there are workers), must not keep a valid request from being answered:
// a connection waits for its head without a worker.  (A correctness test:
// the deadline is the client's 5 s receive limit, far above the moment it
// takes.)
TEST_F(DemoGatewayServer, SlowAndHalfSentRequestsDoNotStarveAValidOne) {
  constexpr int kDripping = 2000;
  constexpr int kHalfSent = 500;
  // With fewer connections than workers the test would pass even if each connection held a worker,
  // so raising kMaxWorkers past 2500 must fail the build.
  static_assert(kDripping + kHalfSent > kMaxWorkers);
  // Both ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Two descriptors for each of 2500 connections plus 64 for everything else makes 5064.
  const rlim_t needed = 2 * (kDripping + kHalfSent) + 64;
  // A process may raise its soft limit only as far as the hard one. With a hard limit of 4096,
  // rlim_cur becomes 4096, still below 5064, and the test is skipped instead of failing.
  if (files.rlim_cur < needed) {
    files.rlim_cur = std::min(files.rlim_max, needed);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < needed) GTEST_SKIP() << "needs " << needed << " file descriptors, may have " << files.rlim_max;

  std::vector<int> dripping, halfSent;
  for (int i = 0; i < kDripping; ++i) {
    // The X-Slow line is left open, so each byte dripped later only lengthens its value and the
    // head never ends.
    dripping.push_back(OpenAndSend(port_, "POST /sdk/send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  // Cut off in the middle of a header name. Even connections stop here, inside the head; odd ones
  // send a full head and 13 of the 100 body bytes announced, so both kinds of waiting are covered.
  const std::string headOnly = "POST /sdk/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  const std::string halfBody =
      "POST /sdk/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\naccName=demo&";
  for (int i = 0; i < kHalfSent; ++i) halfSent.push_back(OpenAndSend(port_, i % 2 == 0 ? headOnly : halfBody));
  for (int fd : dripping) ASSERT_GE(fd, 0);
  for (int fd : halfSent) ASSERT_GE(fd, 0);

  std::atomic<bool> stop = false;
  std::thread drip([&] {
    while (!stop) {
      for (int fd : dripping) send(fd, "x", 1, MSG_NOSIGNAL);
      // Fifteen naps of 100 ms make the 1.5 s interval, and looking at stop between them keeps the
      // join below short.
      for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const TReply reply = Exchange(port_, Post(port_, "accName=demo&accPwd=" + UpperDigest(kPassword) +
                                                       "&content=hi&aimcodes=13800000000"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "0");

  // The dripping thread must be finished before the descriptors are closed: a closed number can be
  // reused, and its bytes would then land in some other connection.
  stop = true;
  drip.join();
  for (int fd : dripping) close(fd);
  for (int fd : halfSent) close(fd);
}

// Whether the gateway closes `fd` (the client reads the end, or a reset)
// within `limit`, while `drip` keeps sending a byte now and then.
bool ClosedWithin(int fd, std::chrono::milliseconds limit, bool drip) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (drip) send(fd, "x", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 50 ms keeps the bytes coming at a steady rate and lets the loop notice its
    // own time limit.
    if (poll(&p, 1, 50) > 0) {
      char byte;
      // Zero is an orderly end and -1 a reset; both count as closed. A byte of some reply sent
      // before the close is dropped and the loop goes on.
      if (recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

// Every request has a deadline from its first byte, for its head and for
// its body alike, however steadily the client keeps sending; a request
// that is all there gets its answer even on a connection that was opened
// long before.
TEST(DemoGatewayDeadline, ARequestThatDoesNotArriveInTimeIsClosed) {
  std::ostringstream records, log;
  TDemoGatewayServer server(TDemoAccount("demo", kPassword), records, log);
  // Set before Run starts, and short so that the test is quick; the 10 s allowed below leaves
  // ample room for a slow machine.
  server.RequestDeadline = std::chrono::milliseconds(300);
  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread run([&] { server.Run(); });

  const int head = OpenAndSend(port, "POST /sdk/send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  // One byte of 100000 is sent. At about one more every 50 ms, roughly 200 would arrive in 10 s,
  // so the body cannot complete and only the deadline can end the connection.
  const int body = OpenAndSend(port, "POST /sdk/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\na");
  ASSERT_GE(head, 0);
  ASSERT_GE(body, 0);
  EXPECT_TRUE(ClosedWithin(head, std::chrono::seconds(10), true)) << "a dripping head is never cut off";
  EXPECT_TRUE(ClosedWithin(body, std::chrono::seconds(10), true)) << "a dripping body is never cut off";
  close(head);
  close(body);

  // Kept open without a byte for longer than the deadline, then sent whole.
  const int idle = OpenAndSend(port, "");
  ASSERT_GE(idle, 0);
  // 500 ms is beyond the 300 ms deadline, so a deadline counted from the opening of the
  // connection, not from the first byte, would have closed it by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string request = Post(port, "accName=demo&accPwd=" + UpperDigest(kPassword) + "&content=hi&aimcodes=138");
  EXPECT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval limit{5, 0};
  setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char reply[512];
  const ssize_t n = recv(idle, reply, sizeof reply, 0);
  EXPECT_GT(n, 0);
  // A failed recv gives -1, which would turn into a huge length, so it is replaced by 0 and the
  // check fails plainly.
  EXPECT_TRUE(std::string(reply, n > 0 ? static_cast<std::size_t>(n) : 0).starts_with("HTTP/1.1 200"));
  close(idle);

  server.Stop();
  run.join();
}

TEST(DemoGatewayIpv6, ListensOnTheIpv6LoopbackWhenAsked) {
  std::ostringstream records, log;
  TDemoGatewayServer server(TDemoAccount("demo", kPassword), records, log);
  const int port = server.Bind("::1", 0);
  // A machine without IPv6 is no fault of the gateway, so a failed Bind skips the test here
  // instead of failing it.
  if (port < 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::thread run([&] { server.Run(); });
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = Post(port, "accName=demo&accPwd=" + UpperDigest(kPassword) + "&content=hi&aimcodes=138");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0 && reply.find("\r\n\r\n0") == std::string::npos;)
    reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(log.str().find("::1 POST /sdk/send: 0 accepted"), std::string::npos) << log.str();
  server.Stop();
  run.join();
}

// The demo gateway serving HTTPS with the test certificate, on a thread of
// its own until the end of the scope.
struct THttpsDemo {
  // Port is initialised by calling Server, which works because members are built in the order they
  // are declared and Server stands above Port. Moving Port up would call Bind on an object not yet
  // built. No thread is started when Bind fails.
  THttpsDemo() : Port(Server.Bind("127.0.0.1", 0)) {
    if (Port > 0) Thread = std::thread([this] { Server.Run(); });
  }
  ~THttpsDemo() {
    Server.Stop();
    if (Thread.joinable()) Thread.join();
  }

  std::ostringstream Records, Log;
  TDemoGatewayServer Server{TDemoAccount("demo", kPassword), Records, Log,
                            TTlsFiles{fixture::TestPki().CertFile(fixture::TLeaf::Good),
                                      fixture::TestPki().KeyFile(fixture::TLeaf::Good)}};
  const int Port;
  std::thread Thread;
};

// The send over HTTPS, checked with a verifying TLS client of the tests.
TEST(DemoGatewayHttps, ServesTheSendOverVerifiedTls) {
  THttpsDemo demo;
  ASSERT_GT(demo.Port, 0);

  // The message is percent-encoded UTF-8; the record checked at the end shows it decoded.
  const std::string body =
      "accName=demo&accPwd=" + UpperDigest(kPassword) + "&content=%E4%BD%A0%E5%A5%BD&aimcodes=13800000000";
  const fixture::TTlsClientResult r = fixture::TlsExchange(
      demo.Port, "POST /sdk/send HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(r.Handshook) << r.Failure;
  EXPECT_EQ(r.Version, "TLSv1.3");
  EXPECT_TRUE(r.Received.starts_with("HTTP/1.1 200 OK\r\n")) << r.Received;
  EXPECT_TRUE(r.Received.ends_with("\r\n\r\n0")) << r.Received;
  EXPECT_TRUE(demo.Records.str().ends_with("\t13800000000\t你好\n")) << demo.Records.str();
}

// Our client against an HTTPS server it shares no code with: verified
// through the CA file, and the second send resumes the first one's session.
TEST(DemoGatewayHttps, OurClientSendsOverVerifiedTlsAndResumes) {
  THttpsDemo demo;
  ASSERT_GT(demo.Port, 0);

  TIdHTTP http;
  // The test certificate is signed by the fixture's own CA, so the client must be given that CA to
  // verify it.
  http.CaFile = fixture::TestPki().CaFile();
  std::vector<std::string> info;
  http.OnTlsInfo = [&info](std::string_view line) { info.emplace_back(line); };
  const std::string url = "https://127.0.0.1:" + std::to_string(demo.Port) + "/sdk/send";
  EXPECT_EQ(http.PostForm(url, SendFields(kPassword, "一", "13800000000")), "0");
  EXPECT_EQ(http.PostForm(url, SendFields(kPassword, "二", "13800000000")), "0");
  // One line per send shows that each made its own TLS handshake. Both use the same http object,
  // which is where the session from the first has to be kept for the second.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].find("resumed"), std::string::npos) << info[0];
  EXPECT_NE(info[1].find("session resumed"), std::string::npos) << info[1];
  EXPECT_TRUE(demo.Records.str().ends_with("\t13800000000\t二\n")) << demo.Records.str();
}

TEST(DemoGatewayHttps, FilesThatCannotServeAreToldWithTheReason) {
  const fixture::TTestPki& pki = fixture::TestPki();
  const std::string missing = pki.Folder() + "/missing.pem";
  // The rows are a missing certificate, a file that holds no key, and a sound key that belongs to
  // a different certificate. Each message must name the file at fault, not just the pair.
  const struct {
    const char* Name;
    TTlsFiles Files;
    std::string Message;
  } rows[] = {
      {"no_certificate", {missing, pki.KeyFile(fixture::TLeaf::Good)},
       "cannot use the certificate file '" + missing + "': "},
      {"key_is_a_certificate", {pki.CertFile(fixture::TLeaf::Good), pki.CertFile(fixture::TLeaf::Good)},
       "cannot use the key file '" + pki.CertFile(fixture::TLeaf::Good) + "': "},
      {"key_of_another_certificate", {pki.CertFile(fixture::TLeaf::Good), pki.KeyFile(fixture::TLeaf::Expired)},
       "cannot use the key file '" + pki.KeyFile(fixture::TLeaf::Expired) + "': key values mismatch"},
  };
  for (const auto& row : rows) {
    std::ostringstream records, log;
    try {
      TDemoGatewayServer server(TDemoAccount("demo", "pw"), records, log, row.Files);
      // The failure must come from the constructor, before any port is bound.
      ADD_FAILURE() << row.Name << ": no failure";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(row.Message)) << row.Name << ": " << message;
      // The prefix alone would satisfy the check above, so this one demands that a reason follows
      // the colon.
      EXPECT_FALSE(message.ends_with(": ")) << row.Name << ": no reason";
    }
  }
}

// The program itself, as the run script uses it.
class TProcess : public fixture::TChildProcess {
 public:
  explicit TProcess(std::vector<std::string> args) : TChildProcess(WithProgram(std::move(args))) {}

 private:
  // Static because it runs while the base class is still waiting for its arguments, before any
  // part of the object exists. The program's path goes first, ahead of the options.
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), TARVIK_GATEWAY_DEMO_PATH);
    return args;
  }
};

TEST(DemoGatewayProgram, ServesUntilSigterm) {
  TProcess gateway({"--listen", "127.0.0.1:0", "--user", "demo", "--password-stdin"});
  // The line ends in "\r\n", yet the send below uses the digest of the bare password, so the
  // program has to strip the carriage return as well.
  gateway.Write(std::string(kPassword) + "\r\n");
  // Waiting for the path, which comes after the port in the printed address, ensures that the port
  // has arrived in full.
  const std::string err = gateway.ReadUntil(2, "/sdk/send");
  const std::size_t at = err.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::atoi(err.c_str() + at + 17);
  ASSERT_GT(port, 0) << err;

  TIdHTTP http;
  EXPECT_EQ(http.PostForm("http://127.0.0.1:" + std::to_string(port) + "/sdk/send",
                          SendFields(kPassword, "你好，世界", "13800000000")),
            "0");
  // The record is read while the program is still running, so it must be flushed at once and not
  // held back until exit.
  EXPECT_TRUE(gateway.ReadUntil(1, "\n").ends_with("\t13800000000\t你好，世界\n"));

  kill(gateway.Pid(), SIGTERM);
  // Exit code 0 shows that the signal was handled and led to an orderly end; a process killed by
  // it would not exit this way.
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_NE(gateway.ReadUntil(2, "stopped").find("stopped"), std::string::npos);
}

TEST(DemoGatewayProgram, ServesHttpsWithTheGivenCertificate) {
  const fixture::TTestPki& pki = fixture::TestPki();
  // No --user is given, yet the send as "demo" below is accepted, so that name is the default.
  TProcess gateway({"--listen", "127.0.0.1:0", "--password-stdin", "--tls-cert", pki.CertFile(fixture::TLeaf::Good),
                    "--tls-key", pki.KeyFile(fixture::TLeaf::Good)});
  gateway.Write(std::string(kPassword) + "\n");
  const std::string err = gateway.ReadUntil(2, "/sdk/send");
  const std::size_t at = err.find("listening on https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::atoi(err.c_str() + at + 31);
  ASSERT_GT(port, 0) << err;
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;

  const std::string body = "accName=demo&accPwd=" + UpperDigest(kPassword) + "&content=hi&aimcodes=13800000000";
  const fixture::TTlsClientResult r = fixture::TlsExchange(
      port, "POST /sdk/send HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(r.Received.ends_with("\r\n\r\n0")) << r.Failure << r.Received;

  kill(gateway.Pid(), SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
}

// The two cases have different exit codes: 1 when a password source was given but yielded nothing,
// 2 when the command line names no source at all. Both processes end by themselves, without a
// signal.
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
