// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send on networks as they are, as a process: a gateway on ::1,
// the URL the demo gateway prints, the address family, a proxy from the
// options, the settings and the environment (a CONNECT tunnel, the absolute
// form, refusals that name the proxy), and retries that survive a gateway
// that is starting and never repeat one that took the request, in a single
// send and in a batch whose journal records each try.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/journal.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"

namespace {

using tarvik::fixture::TClosedPort;
using tarvik::fixture::TConnectProxy;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TFamily;
using tarvik::fixture::TLeaf;
using tarvik::fixture::TScript;
using tarvik::fixture::TSenderRun;
using tarvik::fixture::TTlsGateway;
using TClock = std::chrono::steady_clock;

// Runs the sender as a child process against gateways and proxies that live in the test, then
// judges it by exit status, standard output and standard error, and in many cases by what the
// servers recorded. A server has to be built before the send, because its port goes into the
// options, the settings file or the environment. The statuses expected here tell the failures
// apart: 2 for options that are refused, 3 for a request that was not sent, 1 for one that went
// out without an answer. The body "0" of this reply comes out as 错误代码：0 with status 0.
constexpr const char* kOk = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

class Network : public tarvik::fixture::SenderProcessTest {
 protected:
  // One send with `options`, the environment's extra variables `env`.
  TSenderRun Send(std::vector<std::string> options, const std::vector<std::string>& env = {}) {
    // Number and text are fixed, so a test passes just the network options under test. A batch,
    // which takes its records from a file, has to call RunSender itself.
    std::vector<std::string> args = {"--tel", "13800000000", "--message", "hello"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> environment = Environment();
    environment.insert(environment.end(), env.begin(), env.end());
    return tarvik::fixture::RunSender(args, environment);
  }

  std::string Settings(const std::string& text) {
    const std::string path = (dir_ / "settings.conf").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the sender can read it. A second call in the same test overwrites the first
    // text.
    std::ofstream(path) << text;
    return path;
  }
};

// How many lines of `text` hold `part`.
std::size_t LinesWith(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // Counts occurrences, which equals lines as long as `part` stands at most once in a line. With
  // "\n" it counts finished lines, so a last line without a line end would not be counted.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Network, AGatewayOnIPv6AndTheUrlTheDemoGatewayPrints) {
  if (!tarvik::fixture::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TFakeGateway v6(TScript::Reply(kOk), nullptr, TFamily::V6);
  const TSenderRun run = Send({"--gateway", "[::1]:" + std::to_string(v6.Port())});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  // Stops the test here if no connection finished in time, so that Requests()[0] below is not read
  // from an empty list.
  ASSERT_TRUE(v6.WaitForFinished(1, std::chrono::seconds(5)));
  // The line ends on both sides pin the whole header: the address has to keep its brackets and be
  // followed by the port, with nothing else on the line.
  EXPECT_NE(v6.Requests()[0].find("\r\nHost: [::1]:" + std::to_string(v6.Port()) + "\r\n"), std::string::npos);

  TFakeGateway v4(TScript::Reply(kOk));
  const TSenderRun demo = Send({"--gateway", v4.Url()});  // http://127.0.0.1:PORT/sdk/send
  EXPECT_EQ(demo.Status, 0) << demo.Err;
}

TEST_F(Network, TheAddressFamilyIsChosenOnceAndChecked) {
  // No server is started for these rows. Status 2 has to come from checking the options; a
  // connection that was tried and refused would give 3 instead.
  struct {
    std::vector<std::string> Options;
    const char* Says;
  } rows[] = {
      {{"--gateway", "[::1]:8080", "-4"}, "[::1] is an IPv6 address"},
      {{"--gateway", "127.0.0.1:8080", "--ipv6"}, "127.0.0.1 is an IPv4 address"},
      {{"--gateway", "127.0.0.1:8080", "-4", "-6"}, "either --ipv4 or --ipv6"},
      {{"--gateway", "127.0.0.1:8080", "--proxy", "[::1]:3128", "--ipv4"}, "the proxy [::1] is an IPv6 address"},
      {{"--gateway", "127.0.0.1:8080", "--proxy", "https://p:3128"}, "only http:// proxies"},
      {{"--gateway", "127.0.0.1:8080", "--retry", "x"}, "--retry needs a number of tries"},
      {{"--gateway", "127.0.0.1:8080", "--retry-delay", "-1"}, "--retry-delay needs a number of seconds"},
      {{"--gateway", "127.0.0.1:8080", "--retry-max-time", "soon"}, "--retry-max-time needs a number of seconds"},
  };
  for (const auto& row : rows) {
    const TSenderRun run = Send(row.Options);
    EXPECT_EQ(run.Status, 2) << row.Says << ": " << run.Err;
    EXPECT_NE(run.Err.find(row.Says), std::string::npos) << run.Err;
  }
  // A proxy's password is never repeated in a message.
  const TSenderRun secret = Send({"--gateway", "127.0.0.1:8080", "--proxy", "http://u:hunter2@p:0"});
  // Shows that the proxy was refused, so the password is looked for in the output of a failed run
  // and not of a successful send.
  EXPECT_EQ(secret.Status, 2);
  EXPECT_EQ(secret.Err.find("hunter2"), std::string::npos) << secret.Err;
}

// An https gateway by a name of its own (the certificate's), through the
// proxy in https_proxy, which resolves the name.
TEST_F(Network, ThroughACONNECTProxyFromTheEnvironment) {
  TTlsGateway gateway(TScript::Reply(kOk), {TLeaf::OtherHost});
  TConnectProxy::TOptions options;
  options.Names = {"other.example.com"};
  TConnectProxy proxy(options);
  const std::string hostPort = "other.example.com:" + std::to_string(gateway.Port());
  const TSenderRun run = Send({"--gateway", "https://" + hostPort, "--cacert", TTlsGateway::CaFile(), "--trace"},
                              {"https_proxy=" + proxy.Url()});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  ASSERT_EQ(proxy.Heads().size(), 1u);
  // Compared whole, not searched: one more header in the CONNECT request would fail the test.
  EXPECT_EQ(proxy.Heads()[0], "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  // The TLS handshake runs inside the tunnel and must name the gateway, not the proxy it was
  // reached through.
  EXPECT_EQ(gateway.Facts(0).ServerName, "other.example.com");
  EXPECT_NE(run.Err.find("> CONNECT " + hostPort + " HTTP/1.1\n"), std::string::npos) << run.Err;
}

TEST_F(Network, AnHttpGatewayThroughTheProxyWithItsCredentialsMasked) {
  TFakeGateway gateway(TScript::Reply(kOk));
  TConnectProxy::TOptions options;
  options.RequiredAuthorization = "Basic dTpodW50ZXIy";  // u:hunter2
  TConnectProxy proxy(options);
  const std::string hostPort = "gateway.test:" + std::to_string(gateway.Port());
  const std::string config = Settings("[gateway]\nproxy = http://u:hunter2@" + proxy.HostPort() + "\n");
  const TSenderRun run = Send({"--config", config, "--gateway", hostPort, "--trace"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  ASSERT_EQ(proxy.Heads().size(), 1u);
  // rfind from position 0 can match at the very start alone, so this is a prefix test. The request
  // line carries the full URL, and /sdk/send is filled in although --gateway gave no path.
  EXPECT_EQ(proxy.Heads()[0].rfind("POST http://" + hostPort + "/sdk/send HTTP/1.0\r\n", 0), 0u) << proxy.Heads()[0];
  EXPECT_NE(run.Err.find("> Proxy-Authorization: ********\n"), std::string::npos) << run.Err;
  // Base64 is trivially reversed, so the encoded form must stay out of the trace just as the
  // password itself must.
  EXPECT_EQ(run.Err.find("dTpodW50ZXIy"), std::string::npos) << run.Err;
}

TEST_F(Network, AProxyFailureNamesTheProxyAndSendsNothing) {
  TFakeGateway gateway(TScript::Reply(kOk));
  {
    SCOPED_TRACE("the tunnel refused: 407");
    TConnectProxy::TOptions options;
    options.Mode = TConnectProxy::TMode::Refuse;
    TConnectProxy proxy(options);
    TTlsGateway tls(TScript::Reply(kOk), {TLeaf::OtherHost});
    const TSenderRun run = Send({"--gateway", "https://other.example.com:" + std::to_string(tls.Port()), "--retry", "3"},
                                {"HTTPS_PROXY=" + proxy.Url()});
    EXPECT_EQ(run.Status, 3);
    // The variable's name stands in brackets because the proxy came from the environment. With
    // --proxy, in the next block, the message has no such addition.
    EXPECT_EQ(run.Err, "tarvik-sms-send: proxy " + proxy.HostPort() +
                           " (HTTPS_PROXY): HTTP/1.1 407 Proxy Authentication Required\n");
    EXPECT_EQ(proxy.Connections(), 1u) << "a proxy that wants credentials is not asked again";
  }
  {
    SCOPED_TRACE("the proxy refuses the connection");
    const TClosedPort closed;
    const TSenderRun run = Send({"--gateway", gateway.HostPort(), "--proxy", "127.0.0.1:" + std::to_string(closed.Port())});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Err, "tarvik-sms-send: proxy 127.0.0.1:" + std::to_string(closed.Port()) +
                           ": Socket Error # 10061 Connection refused.\n");
  }
  {
    SCOPED_TRACE("an empty --proxy goes direct, whatever the settings say");
    const TClosedPort closed;
    // The settings point at a port that refuses. If the empty option fell back to them, the send
    // would end with status 3 as in the block above, so status 0 shows that the proxy was
    // bypassed.
    const std::string config = Settings("[gateway]\nproxy = 127.0.0.1:" + std::to_string(closed.Port()) + "\n");
    const TSenderRun run = Send({"--config", config, "--gateway", gateway.HostPort(), "--proxy", ""});
    EXPECT_EQ(run.Status, 0) << run.Err;
  }
}

// A gateway that starts listening two seconds after the send began: tries
// at 0, about 1 and about 3 s, the last one answered.
TEST_F(Network, RetriesSurviveAGatewayThatIsStarting) {
  // Bound at once, so the port refuses until the gateway listens.
  TFakeGateway late(TScript::Reply(kOk), nullptr, TFamily::V4, 0, std::chrono::milliseconds(2000));
  const TClock::time_point start = TClock::now();
  const TSenderRun run = Send({"--gateway", late.HostPort(), "--retry", "3"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  EXPECT_GE(TClock::now() - start, std::chrono::milliseconds(2000));
  // Two refusals announce a further try and the third try is answered. The total in "of 4" is the
  // first try plus the three retries.
  EXPECT_EQ(LinesWith(run.Err, ": Socket Error # 10061 Connection refused. (try "), 2u) << run.Err;
  EXPECT_NE(run.Err.find("(try 1 of 4; again in "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("(try 2 of 4; again in "), std::string::npos) << run.Err;
  // Refused tries do not reach the gateway, so one connection means that the message was handed
  // over once.
  EXPECT_EQ(late.Connections(), 1u);
}

TEST_F(Network, NoRetryOnceTheRequestWentOutOrWhenItCannotPass) {
  {
    SCOPED_TRACE("the gateway took the request and closed");
    // An empty script sends no reply. The gateway may have acted on the request, so another try
    // could deliver the message twice; hence status 1 and a single connection despite --retry 3.
    TFakeGateway gateway(TScript{});
    const TSenderRun run = Send({"--gateway", gateway.HostPort(), "--retry", "3", "--retry-delay", "0.1"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "tarvik-sms-send: " + gateway.HostPort() + ": Connection Closed Gracefully.\n");
    EXPECT_EQ(gateway.Connections(), 1u);
  }
  {
    SCOPED_TRACE("a certificate that is not accepted");
    TTlsGateway gateway(TScript::Reply(kOk), {TLeaf::Expired});
    const TSenderRun run = Send({"--gateway", "https://" + gateway.HostPort(), "--cacert", TTlsGateway::CaFile(),
                                 "--retry", "3", "--retry-delay", "0.1"});
    EXPECT_EQ(run.Status, 3);
    // One line means no "again in" notice was printed: another try would meet the same expired
    // certificate.
    EXPECT_EQ(LinesWith(run.Err, "\n"), 1u) << run.Err;
    EXPECT_EQ(gateway.Connections(), 1u);
  }
  {
    SCOPED_TRACE("refused each time: the fixed delay, then the last failure");
    const TClosedPort closed;
    const TSenderRun run = Send({"--gateway", "127.0.0.1:" + std::to_string(closed.Port()), "--retry", "2",
                                 "--retry-delay", "0.1"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(LinesWith(run.Err, "; again in 0.1 s)"), 2u) << run.Err;
    // --retry 2 makes three tries: the first two each print a notice with the same 0.1 s, and the
    // third prints the final failure.
    EXPECT_EQ(LinesWith(run.Err, "\n"), 3u) << run.Err;
  }
  {
    SCOPED_TRACE("no try would start within --retry-max-time");
    const TClosedPort closed;
    const TSenderRun run = Send({"--gateway", "127.0.0.1:" + std::to_string(closed.Port()), "--retry", "5",
                                 "--retry-max-time", "0.5"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(LinesWith(run.Err, "\n"), 1u) << run.Err;  // the first wait alone is 0.75 s or more
  }
}

// A batch retries a record that was not sent in the same run, and its
// journal holds each try: intent, not sent, intent, sent.
TEST_F(Network, ABatchRetriesARecordAndJournalsEachTry) {
  // With 0.3 s between tries, they fall at about 0, 0.3, 0.6 and 0.9 s, and the fourth finds the
  // gateway listening. Five retries reach to about 1.5 s, which leaves room for a slow machine.
  TFakeGateway late(TScript::Reply(kOk), nullptr, TFamily::V4, 0, std::chrono::milliseconds(700));
  const std::string batch = (dir_ / "batch.csv").string();
  std::ofstream(batch) << "tel,message\n13800000000,hello\n";
  const TSenderRun run =
      tarvik::fixture::RunSender({"--gateway", late.HostPort(), "--batch", batch, "--retry", "5", "--retry-delay", "0.3",
                                  "--quiet"},
                                 Environment());
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("\tsent\t"), std::string::npos) << run.Out;
  std::ifstream in(batch + ".journal", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const tarvik::cli::TJournalScan scan = tarvik::cli::ScanJournal(bytes);
  std::vector<tarvik::cli::TEntryKind> kinds;
  for (const auto& entry : scan.Entries) kinds.push_back(entry.Kind);
  // The number of failed tries depends on timing, so just the minimum is fixed: one failed pair
  // and the final one. It also keeps size() - 2 and back() below within the vector.
  ASSERT_GE(kinds.size(), 4u);
  using tarvik::cli::TEntryKind;
  // Checks the pairs before the last. With 8 entries, i is 0, 2 and 4, and entries 6 and 7 are
  // left to the checks after the loop. An odd count fails: with 5, entry 3 would have to be both
  // NotSent and Intent.
  for (std::size_t i = 0; i + 2 < kinds.size(); i += 2) {
    EXPECT_EQ(kinds[i], TEntryKind::Intent);
    EXPECT_EQ(kinds[i + 1], TEntryKind::NotSent);
  }
  EXPECT_EQ(kinds[kinds.size() - 2], TEntryKind::Intent);
  EXPECT_EQ(kinds.back(), TEntryKind::Sent);
  EXPECT_EQ(late.Connections(), 1u);
}

}  // namespace
