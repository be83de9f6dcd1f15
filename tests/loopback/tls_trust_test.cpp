// SPDX-License-Identifier: Apache-2.0
// Whom the client trusts over TLS and what it refuses: the test CA through
// CaFile, and every certificate or protocol it must not accept, each with
// its message (OpenSSL's reason) and without a byte of the request reaching
// the gateway.  And the one thing that goes out on https only: a secure
// cookie.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TFakeGateway;
using fixture::TLeaf;
using fixture::TProtocols;
using fixture::TScript;
using fixture::TTlsGateway;

struct TTrustRow {
  std::string Name;
  TLeaf Leaf;
  TProtocols Protocols;
  bool CaFile;       // the client adds the test CA
  std::string Host;  // in the URL
  std::string Refusal;  // empty: the send goes through
};

TEST(TlsTrust, CertificatesAndProtocolsAcceptedOrRefused) {
  const std::string address = "127.0.0.1";
  const std::string name = "localhost";
  const TTrustRow rows[] = {
      {"TestCaThroughCafile", TLeaf::Good, TProtocols::Current, true, address, ""},
      {"TestCaByHostName", TLeaf::Good, TProtocols::Current, true, name, ""},
      {"TestCaWithoutCafile", TLeaf::Good, TProtocols::Current, false, address,
       "TLS certificate not accepted: unable to get local issuer certificate"},
      {"UntrustedCa", TLeaf::Untrusted, TProtocols::Current, true, address,
       "TLS certificate not accepted: unable to get local issuer certificate"},
      {"OtherAddress", TLeaf::OtherHost, TProtocols::Current, true, address,
       "TLS certificate not accepted: IP address mismatch"},
      {"OtherHostName", TLeaf::OtherHost, TProtocols::Current, true, name,
       "TLS certificate not accepted: hostname mismatch"},
      {"Expired", TLeaf::Expired, TProtocols::Current, true, address,
       "TLS certificate not accepted: certificate has expired"},
      {"OldProtocolsOnly", TLeaf::Good, TProtocols::OldOnly, true, address,
       "TLS handshake failed: tlsv1 alert protocol version (the server accepts neither TLSv1.2 nor TLSv1.3)"},
      {"LegacyServerOfTls11", TLeaf::Good, TProtocols::Legacy11, true, address,
       "TLS handshake failed: unsupported protocol (the server offers TLSv1.1; TLSv1.2 or TLSv1.3 is required)"},
  };
  for (const TTrustRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply), {row.Leaf, row.Protocols});
    TIdHTTP http;
    if (row.CaFile) http.CaFile = TTlsGateway::CaFile();
    const std::string url = "https://" + row.Host + ":" + std::to_string(gw.Port()) + "/sdk/send";

    std::optional<std::string> refusal;
    bool nothingSent = false;
    try {
      EXPECT_EQ(http.PostForm(url, kSendFields), "OK");
    } catch (const ETlsError& e) {
      refusal = e.what();
      nothingSent = e.NothingSent();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a TLS failure: " << e.what();
    }
    ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
    if (row.Refusal.empty()) {
      EXPECT_EQ(refusal, std::nullopt);
      EXPECT_EQ(gw.Requests().at(0), ExpectedRequest(row.Host + ":" + std::to_string(gw.Port()), kSendBody));
      continue;
    }
    EXPECT_EQ(refusal, row.Refusal);
    EXPECT_TRUE(nothingSent);
    EXPECT_FALSE(http.RequestWritten());
    EXPECT_FALSE(http.Connected());
    EXPECT_FALSE(gw.Facts(0).Established);
    EXPECT_EQ(gw.Requests().at(0), "");
  }
}

// Cookies ignore the port: one set over https on 127.0.0.1 is due on
// http://127.0.0.1 too, unless it is secure.
TEST(TlsCookies, SecureCookieGoesOutOnHttpsOnly) {
  TTlsGateway https;
  TFakeGateway http;
  https.Enqueue(TScript::Reply(
      "HTTP/1.0 200 OK\r\nSet-Cookie: s=1; Path=/; Secure\r\nSet-Cookie: p=2; Path=/\r\nContent-Length: 2\r\n\r\nOK"));
  TIdHTTP client;
  client.CaFile = TTlsGateway::CaFile();
  ASSERT_EQ(Post(client, https.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(Post(client, http.Url()), TOutcome::Body("OK"));
  ASSERT_EQ(Post(client, https.Url()), TOutcome::Body("OK"));

  EXPECT_EQ(HeaderOf(http.Requests().at(0), "Cookie"), "p=2");
  EXPECT_EQ(HeaderOf(https.Requests().at(1), "Cookie"), "s=1; p=2");
}

}  // namespace
}  // namespace tarvik::loopback
