// SPDX-License-Identifier: Apache-2.0
// Gateways that ask for a client certificate.  One that requires it is
// refused before any request byte when none is set, over TLS 1.2 (where it
// says so inside the handshake) and TLS 1.3 (where it says so only after
// the client's Finished); one that only asks still gets the send, also
// when it says nothing after the handshake; with the certificate set, both
// get the send and see whose it is.  And the files of a client certificate
// that cannot serve, each refused with its reason before a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/tls_connection.h"
#include "tests/fixtures/tls_gateway.h"
#include "tests/loopback/loopback_support.h"

namespace tarvik::loopback {
namespace {

using fixture::TClientAuth;
using fixture::TFakeGateway;
using fixture::TLeaf;
using fixture::TProtocols;
using fixture::TScript;
using fixture::TTlsGateway;

constexpr const char* kDemanded = "TLS handshake failed: the gateway asks for a client certificate";

struct TAuthRow {
  const char* Name;
  TProtocols Protocols;
  TClientAuth Auth;
  bool Tickets;  // false: the server says nothing after the handshake
  TLeaf Client;  // TLeaf::Good: no client certificate set
  double ConnectTimeout;
  std::string Refusal;  // empty: sent
};

TEST(TlsClientCert, RequiredOrAskedForOverBothVersions) {
  const fixture::TTestPki& pki = fixture::TestPki();
  const TLeaf none = TLeaf::Good;
  const TAuthRow rows[] = {
      {"Tls12RequiredNoneSet", TProtocols::Tls12Only, TClientAuth::Require, true, none, 5, kDemanded},
      {"Tls13RequiredNoneSet", TProtocols::Tls13Only, TClientAuth::Require, true, none, 5, kDemanded},
      {"Tls13RequiredNoneSetSilent", TProtocols::Tls13Only, TClientAuth::Require, false, none, 5, kDemanded},
      {"Tls12AskedNoneSet", TProtocols::Tls12Only, TClientAuth::Request, true, none, 5, ""},
      {"Tls13AskedNoneSet", TProtocols::Tls13Only, TClientAuth::Request, true, none, 5, ""},
      // Nothing comes after the handshake: the request goes once the wait
      // is over, which the connect limit cuts short without failing.
      {"Tls13AskedNoneSetSilent", TProtocols::Tls13Only, TClientAuth::Request, false, none, 5, ""},
      {"Tls13AskedNoneSetSilentShortLimit", TProtocols::Tls13Only, TClientAuth::Request, false, none, 0.3, ""},
      {"Tls12RequiredSet", TProtocols::Tls12Only, TClientAuth::Require, true, TLeaf::Client, 5, ""},
      {"Tls13RequiredSet", TProtocols::Tls13Only, TClientAuth::Require, true, TLeaf::Client, 5, ""},
      {"Tls13RequiredSetSilent", TProtocols::Tls13Only, TClientAuth::Require, false, TLeaf::Client, 5, ""},
      {"Tls13AskedSet", TProtocols::Tls13Only, TClientAuth::Request, true, TLeaf::Client, 5, ""},
      {"Tls12RequiredUntrustedSet", TProtocols::Tls12Only, TClientAuth::Require, true, TLeaf::UntrustedClient, 5,
       "TLS handshake failed: tlsv1 alert unknown ca (the gateway did not accept the client certificate)"},
  };
  for (const TAuthRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply), {TLeaf::Good, row.Protocols, row.Auth, row.Tickets});
    TIdHTTP http;
    http.CaFile = TTlsGateway::CaFile();
    http.ConnectTimeout = row.ConnectTimeout;
    if (row.Client != none) {
      http.ClientCert = pki.CertFile(row.Client);
      http.ClientKey = pki.KeyFile(row.Client);
    }
    std::string refusal;
    bool written = false;
    try {
      EXPECT_EQ(http.PostForm(gw.Url(), kSendFields), "OK");
    } catch (const ETlsError& e) {
      refusal = e.what();
      written = e.RequestWritten();
      EXPECT_FALSE(e.RequestWritten());
    } catch (const std::exception& e) {
      refusal = std::string("not a TLS refusal: ") + e.what();
    }
    EXPECT_EQ(refusal, row.Refusal);
    ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
    if (!row.Refusal.empty()) {
      EXPECT_FALSE(written);
      EXPECT_FALSE(gw.Facts(0).Established);
      EXPECT_EQ(gw.Requests().at(0), "");
      continue;
    }
    EXPECT_EQ(gw.Requests().at(0), ExpectedRequest(gw.HostPort(), kSendBody));
    EXPECT_EQ(gw.Facts(0).ClientName, row.Client == TLeaf::Client ? "tarvik-sms test client" : "");
  }
}

// A client refused for want of a certificate sends with one set; and the
// session it then resumes carries the certificate (no new request for it).
TEST(TlsClientCert, SetAfterARefusalAndResumed) {
  const fixture::TTestPki& pki = fixture::TestPki();
  TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply),
                 {TLeaf::Good, TProtocols::Tls13Only, TClientAuth::Require, true});
  TIdHTTP http;
  http.CaFile = TTlsGateway::CaFile();
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Fail(kDemanded));
  http.ClientCert = pki.CertFile(TLeaf::Client);
  http.ClientKey = pki.KeyFile(TLeaf::Client);
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  EXPECT_EQ(Post(http, gw.Url()), TOutcome::Body("OK"));
  ASSERT_TRUE(gw.WaitForFinished(3, std::chrono::seconds(5)));
  EXPECT_EQ(gw.Facts(1).ClientName, "tarvik-sms test client");
  EXPECT_TRUE(gw.Facts(2).Resumed);
  EXPECT_EQ(gw.Requests().size(), 3u);
}

TEST(TlsClientCert, FilesThatCannotServeAreRefusedBeforeConnecting) {
  const fixture::TTestPki& pki = fixture::TestPki();
  const std::string cert = pki.CertFile(TLeaf::Client);
  const std::string key = pki.KeyFile(TLeaf::Client);
  const std::string both = pki.Folder() + "/client-both.pem";
  {
    std::ofstream out(both, std::ios::binary);
    out << std::ifstream(key).rdbuf() << std::ifstream(cert).rdbuf();  // the key first: order does not matter
  }
  const std::string chain = pki.Folder() + "/client-chain.pem";
  {
    std::ofstream out(chain, std::ios::binary);
    out << std::ifstream(cert).rdbuf() << std::ifstream(pki.CaFile()).rdbuf();
  }
  const std::string fifo = pki.Folder() + "/client-fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string withPassphrase = pki.ClientKeyWithPassphraseFile();
  const std::string otherKey = pki.KeyFile(TLeaf::Good);
  const std::string prefix = "TLS: cannot use the client certificate \"";
  struct {
    const char* Name;
    std::string Cert, Key;
    std::string Refusal;  // empty: usable
  } rows[] = {
      {"CertAndKey", cert, key, ""},
      {"BothInOneFile", both, "", ""},
      {"WithTheRestOfItsChain", chain, key, ""},
      {"Missing", "/nonexistent/client.pem", key, prefix + "/nonexistent/client.pem\": No such file or directory"},
      {"Directory", pki.Folder(), key, prefix + pki.Folder() + "\": it is a directory"},
      {"Fifo", fifo, key, prefix + fifo + "\": it is not a regular file"},
      {"NoCertificateInIt", key, key, prefix + key + "\": there is no certificate in it"},
      {"NoKeyInTheCertFile", cert, "", "TLS: cannot use the client key \"" + cert + "\": there is no private key in it"},
      {"KeyWithAPassphrase", cert, withPassphrase,
       "TLS: cannot use the client key \"" + withPassphrase +
           "\": it is protected by a passphrase, which cannot be asked for: give the key without one"},
      {"KeyOfAnotherCertificate", cert, otherKey,
       "TLS: the client key \"" + otherKey + "\" does not belong to the certificate \"" + cert + "\""},
      {"KeyWithoutCertificate", "", key, "TLS: the client key \"" + key + "\" is given without its certificate"},
  };
  TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply),
                 {TLeaf::Good, TProtocols::Current, TClientAuth::Require, true});
  std::size_t sent = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string refusal;
    try {
      CheckClientCertificate(row.Cert, row.Key);
    } catch (const ETlsError& e) {
      refusal = e.what();
      EXPECT_FALSE(e.RequestWritten());
    }
    EXPECT_EQ(refusal, row.Refusal);
    // A send with them fails alike, before it connects.
    TIdHTTP http;
    http.CaFile = TTlsGateway::CaFile();
    http.ClientCert = row.Cert;
    http.ClientKey = row.Key;
    if (row.Refusal.empty()) ++sent;
    EXPECT_EQ(Post(http, gw.Url()), row.Refusal.empty() ? TOutcome::Body("OK") : TOutcome::Fail(row.Refusal));
    EXPECT_EQ(gw.Connections(), sent);
  }
  std::filesystem::remove(both);
  std::filesystem::remove(chain);
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace tarvik::loopback
