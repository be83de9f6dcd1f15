// SPDX-License-Identifier: Apache-2.0
// The client through an HTTP proxy: an https gateway through CONNECT (TLS
// to the gateway inside the tunnel, its name checked), an http gateway in
// absolute form, the proxy's credentials, and what each refusal of the
// proxy means: nothing sent, or uncertain once an http request has gone
// to a proxy that may have passed it on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gateway/cancel.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/proxy.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TClosedPort;
using fixture::TConnectProxy;
using fixture::TFakeGateway;
using fixture::TScript;
using fixture::TTlsGateway;

// "user:pa ss" as curl's --proxy-user would send it.
constexpr const char* kCredentialsUrlPart = "user:pa%20ss@";
constexpr const char* kAuthorization = "Basic dXNlcjpwYSBzcw==";

std::string ConnectHead(std::string_view target, std::string_view authorization = "") {
  std::string head = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (!authorization.empty()) head += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
  return head + "\r\n";
}

// The request head as the proxy receives it: absolute form, and the
// proxy's credentials last.
std::string ForwardedHead(std::string_view hostPort, std::string_view authorization = "") {
  std::string request = ExpectedRequest(hostPort, kSendBody, "", "http://" + std::string(hostPort) + "/sdk/send");
  std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
  if (!authorization.empty()) head += "Proxy-Authorization: " + std::string(authorization) + "\r\n";
  return head + "\r\n";
}

TEST(Proxy, AnHttpsGatewayIsReachedThroughATunnelWithItsNameChecked) {
  TTlsGateway gateway;
  TConnectProxy proxy;
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  http.Proxy = ParseProxyUrl(proxy.Url());
  std::string traced;
  http.OnTrace = [&](TTraceDirection, std::string_view bytes) { traced += bytes; };
  const std::string hostPort = "localhost:" + std::to_string(gateway.Port());
  for (int i = 0; i < 2; ++i) {  // the second resumes the session through a new tunnel
    EXPECT_EQ(Post(http, "https://" + hostPort + "/sdk/send"), TOutcome::Body("OK"));
  }
  ASSERT_TRUE(proxy.WaitForHeads(2, std::chrono::seconds(5)));
  EXPECT_EQ(proxy.Heads()[0], ConnectHead(hostPort));
  ASSERT_TRUE(gateway.WaitForFinished(2, std::chrono::seconds(5)));
  EXPECT_EQ(gateway.Requests()[0], ExpectedRequest(hostPort, kSendBody));
  EXPECT_EQ(gateway.Facts(0).ServerName, "localhost");
  EXPECT_TRUE(gateway.Facts(1).Resumed);
  EXPECT_EQ(traced.substr(0, ConnectHead(hostPort).size()), ConnectHead(hostPort));
}

TEST(Proxy, AnHttpGatewayGetsTheRequestInAbsoluteForm) {
  TFakeGateway gateway;
  TConnectProxy proxy;
  TIdHTTP http;
  http.Proxy = ParseProxyUrl(proxy.Url());
  // The proxy resolves the name: the client never looks it up.
  const std::string hostPort = "gateway.test:" + std::to_string(gateway.Port());
  EXPECT_EQ(Post(http, "http://" + hostPort + "/sdk/send"), TOutcome::Body("OK"));
  ASSERT_TRUE(proxy.WaitForHeads(1, std::chrono::seconds(5)));
  EXPECT_EQ(proxy.Heads()[0], ForwardedHead(hostPort));
  ASSERT_TRUE(gateway.WaitForFinished(1, std::chrono::seconds(5)));
  EXPECT_EQ(gateway.Requests()[0], ExpectedRequest(hostPort, kSendBody));
}

TEST(Proxy, CredentialsInTheUrlGoToTheProxyAlone) {
  TConnectProxy::TOptions options;
  options.RequiredAuthorization = kAuthorization;
  TConnectProxy proxy(options);
  const std::string proxyUrl = "http://" + std::string(kCredentialsUrlPart) + proxy.HostPort();
  {
    TFakeGateway gateway;
    TIdHTTP http;
    http.Proxy = ParseProxyUrl(proxyUrl);
    const std::string hostPort = "gateway.test:" + std::to_string(gateway.Port());
    EXPECT_EQ(Post(http, "http://" + hostPort + "/sdk/send"), TOutcome::Body("OK"));
    ASSERT_TRUE(proxy.WaitForHeads(1, std::chrono::seconds(5)));
    EXPECT_EQ(proxy.Heads()[0], ForwardedHead(hostPort, kAuthorization));
    ASSERT_TRUE(gateway.WaitForFinished(1, std::chrono::seconds(5)));
    EXPECT_EQ(gateway.Requests()[0], ExpectedRequest(hostPort, kSendBody));
  }
  {
    TTlsGateway gateway;
    TIdHTTP http;
    http.CaFile = TTlsGateway::CaFile();
    http.Proxy = ParseProxyUrl(proxyUrl);
    const std::string hostPort = "localhost:" + std::to_string(gateway.Port());
    EXPECT_EQ(Post(http, "https://" + hostPort + "/sdk/send"), TOutcome::Body("OK"));
    ASSERT_TRUE(proxy.WaitForHeads(2, std::chrono::seconds(5)));
    EXPECT_EQ(proxy.Heads()[1], ConnectHead(hostPort, kAuthorization));
    ASSERT_TRUE(gateway.WaitForFinished(1, std::chrono::seconds(5)));
    EXPECT_EQ(HeaderOf(gateway.Requests()[0], "Proxy-Authorization"), std::nullopt);
  }
}

// How a refusal of the proxy ends the exchange, for each kind of gateway.
struct TRefusalCase {
  const char* Name;
  TConnectProxy::TMode Mode;
  int Status;
  const char* Reason;
  bool Https;
  TOutcome Outcome;
  bool Written;        // the gateway may have the request
  bool FailedAtProxy;  // the failure is the proxy's
};

void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.Name; }

class ProxyRefusals : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(ProxyRefusals, SayWhetherTheGatewayCanHaveTheRequest) {
  const TRefusalCase& c = GetParam();
  TConnectProxy::TOptions options;
  options.Mode = c.Mode;
  options.Status = c.Status;
  options.Reason = c.Reason;
  TConnectProxy proxy(options);
  TIdHTTP http;
  http.Proxy = ParseProxyUrl(proxy.Url());
  http.CaFile = TTlsGateway::CaFile();
  // No gateway listens: whatever happens, happens at the proxy.
  const TClosedPort closed;
  const std::string url = std::string(c.Https ? "https" : "http") + "://localhost:" + std::to_string(closed.Port()) + "/sdk/send";
  bool written = !c.Written;
  EXPECT_EQ(Post(http, url, kSendFields, &written), c.Outcome);
  EXPECT_EQ(written, c.Written);
  EXPECT_EQ(http.FailedAtProxy(), c.FailedAtProxy);
  EXPECT_FALSE(http.Connected());
}

using TMode = TConnectProxy::TMode;

INSTANTIATE_TEST_SUITE_P(
    Loopback, ProxyRefusals,
    ::testing::Values(
        // An https gateway: the tunnel never opened, so nothing went out.
        TRefusalCase{"connect_407", TMode::Refuse, 407, "Proxy Authentication Required", true,
                     TOutcome::Fail("HTTP/1.1 407 Proxy Authentication Required"), false, true},
        TRefusalCase{"connect_403", TMode::Refuse, 403, "Forbidden", true, TOutcome::Fail("HTTP/1.1 403 Forbidden"),
                     false, true},
        TRefusalCase{"connect_502", TMode::Serve, 0, "", true, TOutcome::Fail("HTTP/1.1 502 Bad Gateway"), false,
                     true},
        TRefusalCase{"connect_closed_before_reply", TMode::CloseAtOnce, 0, "", true,
                     TOutcome::Fail(kClosedGracefully), false, true},
        // An http gateway: 407 and 403 are the proxy refusing to pass the
        // request on; anything else may come after it has.
        TRefusalCase{"forward_407", TMode::Refuse, 407, "Proxy Authentication Required", false,
                     TOutcome::Status("HTTP/1.1 407 Proxy Authentication Required", 407, ""), false, true},
        TRefusalCase{"forward_403", TMode::Refuse, 403, "Forbidden", false,
                     TOutcome::Status("HTTP/1.1 403 Forbidden", 403, ""), false, true},
        TRefusalCase{"forward_502", TMode::Serve, 0, "", false, TOutcome::Status("HTTP/1.1 502 Bad Gateway", 502, ""),
                     true, false},
        TRefusalCase{"forward_closed_before_reply", TMode::CloseAtOnce, 0, "", false,
                     TOutcome::Fail(kClosedGracefully), true, false}),
    [](const ::testing::TestParamInfo<TRefusalCase>& info) { return std::string(info.param.Name); });

TEST(Proxy, AProxyThatCannotBeReachedIsTheProxysFailure) {
  const TClosedPort closedProxy;
  TFakeGateway gateway;
  for (const bool https : {false, true}) {
    TIdHTTP http;
    http.Proxy = ParseProxyUrl("127.0.0.1:" + std::to_string(closedProxy.Port()));
    const std::string url = std::string(https ? "https" : "http") + "://" + gateway.HostPort() + "/sdk/send";
    bool written = true;
    EXPECT_EQ(Post(http, url, kSendFields, &written), TOutcome::Fail("Socket Error # 10061\r\nConnection refused."));
    EXPECT_FALSE(written);
    EXPECT_TRUE(http.FailedAtProxy());
  }
  EXPECT_EQ(gateway.Connections(), 0u);
}

// A proxy that takes the CONNECT and never answers: the connect limit
// covers the wait, and so does a cancel.
TEST(Proxy, TheConnectLimitAndCancelCoverTheTunnel) {
  TConnectProxy::TOptions options;
  options.Mode = TMode::Silent;
  TConnectProxy proxy(options);
  const std::string url = "https://localhost:1/sdk/send";
  {
    TIdHTTP http;
    http.Proxy = ParseProxyUrl(proxy.Url());
    http.ConnectTimeout = 0.3;
    bool written = true;
    EXPECT_EQ(Post(http, url, kSendFields, &written), TOutcome::Fail("Socket Error # 10060\r\nConnection timed out."));
    EXPECT_FALSE(written);
    EXPECT_TRUE(http.FailedAtProxy());
  }
  {
    TIdHTTP http;
    http.Proxy = ParseProxyUrl(proxy.Url());
    http.CancelToken = std::make_shared<TCancelToken>();
    std::thread canceller([token = http.CancelToken] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token->Cancel();
    });
    EXPECT_EQ(Post(http, url), TOutcome::Fail("Send cancelled: nothing was sent"));
    canceller.join();
  }
}

}  // namespace
}  // namespace tarvik::loopback
