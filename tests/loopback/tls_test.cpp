// SPDX-License-Identifier: Apache-2.0
// The client's TLS transport against the loopback TLS gateway: the same
// request inside TLS, what the trace callback is told, resumption as the
// client sees it, the end of a reply read to the close, and cancel and the
// time limits during the handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway/cancel.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "tests/fixtures/pending_listener.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TPendingListener;
using fixture::TScript;
using fixture::TTlsGateway;
using TClock = std::chrono::steady_clock;

TEST(Tls, SameRequestInsideTlsAndOneInfoLinePerHandshake) {
  TTlsGateway gw;
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  std::vector<std::string> info;
  http.OnTlsInfo = [&info](std::string_view line) { info.emplace_back(line); };
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(gw.Requests().size(), 2u);
  EXPECT_EQ(gw.Requests()[0], ExpectedRequest(gw.HostPort(), kSendBody));
  // An address: no SNI.
  EXPECT_EQ(gw.Facts(0).ServerName, "");

  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].rfind("TLSv1.3, TLS_", 0), 0u) << info[0];
  EXPECT_NE(info[0].find(", verified subject CN=127.0.0.1"), std::string::npos) << info[0];
  EXPECT_EQ(info[0].find("resumed"), std::string::npos) << info[0];
  // The second send resumes the first one's session, and says so.
  EXPECT_NE(info[1].find(", session resumed"), std::string::npos) << info[1];
  EXPECT_TRUE(gw.Facts(1).Resumed);
}

// A host name goes out as SNI and is what the certificate is checked
// against; sessions are kept per host and port.
TEST(Tls, HostNameIsSentAsServerName) {
  TTlsGateway gw;
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  const std::string url = "https://localhost:" + std::to_string(gw.Port()) + "/sdk/send";
  EXPECT_EQ(Post(http, url), TOutcome::Body("OK"));
  EXPECT_EQ(gw.Facts(0).ServerName, "localhost");
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  EXPECT_FALSE(gw.Facts(1).Resumed) << "a session of localhost offered to 127.0.0.1";
}

// A reply read to the close fails when the stream was cut; one framed by
// its length falls short either way, and says how the stream ended.
TEST(Tls, ReadToTheCloseEndsOnlyWithCloseNotify) {
  TTlsGateway gw;
  gw.Enqueue(TScript().Send("HTTP/1.0 200 OK\r\n\r\nall of it").Close());
  gw.Enqueue(TScript().Send("HTTP/1.0 200 OK\r\n\r\ncut of").CloseWithoutNotify());
  gw.Enqueue(TScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort").CloseWithoutNotify());
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("all of it"));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Fail(kClosedGracefully));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("short", LengthCutShort(5, 10, true)));
}

TEST(Tls, HandshakeCountsAsConnecting) {
  // The connection is made, but the ClientHello is never answered.
  TPendingListener silent(TPendingListener::TQueue::Open);
  const std::string url = "https://" + silent.HostPort() + "/sdk/send";
  {
    TIdHTTP http;
    http.ConnectTimeout = 0.2;
    const TClock::time_point start = TClock::now();
    bool written = true;
    EXPECT_EQ(Post(http, url, kSendFields, &written), TOutcome::Fail("Socket Error # 10060\r\nConnection timed out."));
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(written);
  }
  {
    TIdHTTP http;
    http.CancelToken = std::make_shared<TCancelToken>();
    std::thread canceller([token = http.CancelToken] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      token->Cancel();
    });
    EXPECT_EQ(Post(http, url), TOutcome::Fail("Send cancelled: nothing was sent"));
    canceller.join();
  }
}

TEST(Tls, MaxTimeAndCancelAfterTheRequestInsideTls) {
  TTlsGateway gw(TScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n01").KeepOpen(5000));
  {
    TIdHTTP http;
    http.CaFile = TTlsGateway::CaFile();
    http.ConnectTimeout = 5;
    http.MaxTime = 0.3;
    bool written = false;
    EXPECT_EQ(Post(http, gw.Url(), kSendFields, &written), TOutcome::Fail(kReadTimeout));
    EXPECT_TRUE(written);
  }
  {
    TIdHTTP http;
    http.CaFile = TTlsGateway::CaFile();
    http.CancelToken = std::make_shared<TCancelToken>();
    std::thread canceller([token = http.CancelToken, &gw] {
      gw.WaitForConnections(2, std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      token->Cancel();
    });
    EXPECT_EQ(Post(http, gw.Url()), TOutcome::Fail("Send cancelled: the gateway may already have the message"));
    canceller.join();
  }
}

// A cookie marked secure, set over https, goes back on https and never on
// plain http; an ordinary one goes on both.
TEST(Tls, SecureCookieOnlyOnHttps) {
  TTlsGateway tls;
  tls.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nSet-Cookie: s=1; Path=/; Secure\r\n"
                             "Set-Cookie: p=2; Path=/\r\nContent-Length: 2\r\n\r\nOK"));
  fixture::TFakeGateway plain;
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  EXPECT_EQ(Post(http, tls.Url()), TOutcome::Body("OK"));
  EXPECT_EQ(Post(http, tls.Url()), TOutcome::Body("OK"));
  EXPECT_EQ(Post(http, plain.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(tls.Requests().size(), 2u);
  EXPECT_EQ(HeaderOf(tls.Requests()[1], "Cookie"), "s=1; p=2");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(HeaderOf(plain.Requests()[0], "Cookie"), "p=2");
}

TEST(Tls, UnreadableCaFileFailsBeforeConnecting) {
  TTlsGateway gw;
  TIdHTTP http;
  http.CaFile = "/nonexistent/ca.pem";
  try {
    http.PostForm(gw.Url(), kSendFields);
    ADD_FAILURE() << "no failure";
  } catch (const ETlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TLS: cannot use the CA file \"/nonexistent/ca.pem\": ", 0), 0u)
        << e.what();
    EXPECT_FALSE(e.RequestWritten());
  }
  EXPECT_EQ(gw.Connections(), 0u);
}

}  // namespace
}  // namespace tarvik::loopback
