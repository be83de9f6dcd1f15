// SPDX-License-Identifier: Apache-2.0
// Whom the client trusts over TLS and what it refuses: the test CA through
// CaFile, and every certificate or protocol it must not accept, each with
// its message (OpenSSL's reason) and without a byte of the request reaching
// the gateway.  Where the system's anchors come from (its hashed folder,
// read as chains need it, or the bundle file), a CA file read anew when it
// changes, and one set of anchors for clients on many threads.  And the
// one thing that goes out on https only: a secure cookie.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "gateway/tls_connection.h"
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

// What one post over https came to: empty when it went through, else the
// refusal's text (a refusal that claims more than "nothing sent" fails).
std::string Refusal(TIdHTTP& http, const std::string& url) {
  try {
    EXPECT_EQ(http.PostForm(url, kSendFields), "OK");
    return "";
  } catch (const ETlsError& e) {
    EXPECT_FALSE(e.RequestWritten()) << e.what();
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a TLS failure: ") + e.what();
  }
}

constexpr const char* kNoIssuer = "TLS certificate not accepted: unable to get local issuer certificate";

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
      nothingSent = !e.RequestWritten();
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
    EXPECT_FALSE(http.Connected());
    EXPECT_FALSE(gw.Facts(0).Established);
    EXPECT_EQ(gw.Requests().at(0), "");
  }
}

// The system's anchors: looked up in its hashed folder, which stands for
// the bundle file where it holds hashed names (the bundle is then not
// read); read from the bundle where it holds none.  A CA file's anchor with
// the name of a system one hides nothing, as when the whole bundle was in
// memory.
TEST(TlsTrust, SystemAnchorsFromTheHashedFolderOrTheBundle) {
  const fixture::TTestPki& pki = fixture::TestPki();
  const std::string none = "/nonexistent/bundle.pem";
  struct {
    const char* Name;
    TLeaf Leaf;
    std::string Folder, Bundle, CaFile;
    std::string Refusal;
  } rows[] = {
      {"FolderAlone", TLeaf::Good, pki.HashedCaDir(), none, "", ""},
      {"BundleNotReadBesideAHashedFolder", TLeaf::Untrusted, pki.HashedCaDir(), pki.UntrustedCaFile(), "", kNoIssuer},
      {"BundleWhereTheFolderHasNoHashedNames", TLeaf::Good, pki.Folder(), pki.CaFile(), "", ""},
      {"Neither", TLeaf::Good, pki.Folder(), none, "", kNoIssuer},
      {"CaFileOfTheSameNameBesideTheFolder", TLeaf::Good, pki.HashedCaDir(), none, pki.ImpostorCaFile(), ""},
      {"CaFileOfTheSameNameAlone", TLeaf::Good, pki.Folder(), none, pki.ImpostorCaFile(), kNoIssuer},
  };
  struct TRestore {
    ~TRestore() { testing::SetSystemTrustPaths(nullptr, nullptr); }
  } restore;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply), {row.Leaf});
    testing::SetSystemTrustPaths(row.Folder.c_str(), row.Bundle.c_str());
    TIdHTTP http;
    http.CaFile = row.CaFile;
    EXPECT_EQ(Refusal(http, gw.Url()), row.Refusal);
  }
}

// The anchors are kept for the process, but a CA file that has changed
// since is read again by the next client.
TEST(TlsTrust, ACaFileThatChangesIsReadAnew) {
  const fixture::TTestPki& pki = fixture::TestPki();
  const std::string caFile = pki.Folder() + "/changing-ca.pem";
  const auto install = [&caFile](const std::string& from) {
    std::filesystem::copy_file(from, caFile + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(caFile + ".new", caFile);
  };
  TTlsGateway gw(TScript::Reply(TFakeGateway::kDefaultReply), {TLeaf::Untrusted});
  install(pki.CaFile());
  {
    TIdHTTP http;
    http.CaFile = caFile;
    EXPECT_EQ(Refusal(http, gw.Url()), kNoIssuer);
  }
  install(pki.UntrustedCaFile());
  TIdHTTP http;
  http.CaFile = caFile;
  EXPECT_EQ(Refusal(http, gw.Url()), "");
  std::filesystem::remove(caFile);
}

// Clients on many threads (a batch run's workers) share one store.
TEST(TlsTrust, ClientsOnManyThreadsShareTheAnchors) {
  TTlsGateway gw;
  std::vector<std::string> refusals(8);
  std::vector<std::thread> workers;
  for (std::string& refusal : refusals) {
    workers.emplace_back([&gw, &refusal] {
      TIdHTTP http;
      http.CaFile = TTlsGateway::CaFile();
      for (int i = 0; i < 3 && refusal.empty(); ++i) refusal = Refusal(http, gw.Url());
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::string& refusal : refusals) EXPECT_EQ(refusal, "");
  EXPECT_EQ(gw.Requests().size(), 24u);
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
