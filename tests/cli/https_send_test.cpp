// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send over https as a process: a verified send with its trace
// line, and refusals, which send nothing and exit 3.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"

namespace {

using tarvik::fixture::TLeaf;
using tarvik::fixture::TScript;
using tarvik::fixture::TSenderRun;
using tarvik::fixture::TTlsGateway;

// Runs the sender as a child process and judges it by exit status, its two output streams and what
// a scripted gateway recorded. Send puts a fixed number and message ahead of a case's own options;
// cases that need another environment variable call RunSender themselves. Where a gateway is used,
// it is started first, because its HostPort goes into the options, and its records are read after
// the sender has ended. Status 0 goes with a printed reply, 3 with a TLS exchange that could not
// be set up, and 2 with options that cannot be used.
TSenderRun Send(std::vector<std::string> options) {
  std::vector<std::string> args = {"--tel", "13800000000", "--message", "hello"};
  args.insert(args.end(), options.begin(), options.end());
  return tarvik::fixture::RunSender(args, tarvik::fixture::SenderEnvironment("/nonexistent", "/nonexistent"));
}

TEST(HttpsSend, VerifiedSendTracesTheTlsLine) {
  TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  const auto result = Send({"--gateway", "https://" + gw.HostPort(), "--cacert", TTlsGateway::CaFile(), "--trace"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  // The reply's one-byte body, "0", is what appears after the label.
  EXPECT_EQ(result.Out, "错误代码：0\n");
  // rfind with position 0 tries only the start of the text, so the TLS line must be the first
  // thing on standard error. The cipher suite is left open after its "TLS_" prefix.
  EXPECT_EQ(result.Err.rfind("* TLSv1.3, TLS_", 0), 0u) << result.Err;
  EXPECT_NE(result.Err.find(", verified subject CN=127.0.0.1"), std::string::npos) << result.Err;
  // The leading newline makes the request line start a line of its own, which places it after the
  // TLS line.
  EXPECT_NE(result.Err.find("\n> POST /sdk/send HTTP/1.0\n"), std::string::npos) << result.Err;
  // An ASSERT, since indexing an empty list on the next line would be undefined behaviour.
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_NE(gw.Requests()[0].find("Host: " + gw.HostPort() + "\r\n"), std::string::npos);
}

// Each row leaves one reason to refuse. The good certificate fails only because its CA is not
// given; the other two get the CA, so the expiry date or the address has to be what stops them.
TEST(HttpsSend, RefusalsSendNothingAndExit3) {
  struct {
    TLeaf Leaf;
    bool CaFile;
    const char* Message;
  } rows[] = {
      {TLeaf::Good, false, "TLS certificate not accepted: unable to get local issuer certificate"},
      {TLeaf::Expired, true, "TLS certificate not accepted: certificate has expired"},
      {TLeaf::OtherHost, true, "TLS certificate not accepted: IP address mismatch"},
  };
  for (const auto& row : rows) {
    TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"), {row.Leaf});
    std::vector<std::string> options = {"--gateway", "https://" + gw.HostPort()};
    if (row.CaFile) options.insert(options.end(), {"--cacert", TTlsGateway::CaFile()});
    const auto result = Send(options);
    EXPECT_EQ(result.Status, 3) << row.Message;
    EXPECT_EQ(result.Out, "");
    // Compared whole, so a second message or a stray trace line on standard error fails the test
    // too.
    EXPECT_EQ(result.Err, "tarvik-sms-send: " + gw.HostPort() + ": " + std::string(row.Message) + "\n");
    // The gateway did see a connection, but no request came through it: at(0) throws if nothing
    // was recorded, and the empty string means no request bytes.
    EXPECT_EQ(gw.Requests().at(0), "") << row.Message;
  }
}

// OpenSSL's variables for the system's anchors still choose them: a bundle
// file, or a hashed folder.
TEST(HttpsSend, TheEnvironmentsAnchorsAreHonoured) {
  const auto& pki = tarvik::fixture::TestPki();
  TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  // Each string is a whole NAME=value entry for the child's environment, tried alone so that one
  // variable cannot cover for the other.
  for (const std::string& variable : {"SSL_CERT_FILE=" + pki.CaFile(), "SSL_CERT_DIR=" + pki.HashedCaDir()}) {
    std::vector<std::string> env = tarvik::fixture::SenderEnvironment("/nonexistent", "/nonexistent");
    env.push_back(variable);
    // No --cacert is given here. The same send without either variable is refused in
    // RefusalsSendNothingAndExit3, so success has to come from the variable.
    const auto result = tarvik::fixture::RunSender(
        {"--tel", "13800000000", "--message", "hello", "--gateway", "https://" + gw.HostPort()}, env);
    EXPECT_EQ(result.Status, 0) << variable << ": " << result.Err;
    EXPECT_EQ(result.Out, "错误代码：0\n") << variable;
  }
}

// OpenSSL is loaded with the first TLS exchange, not at start: where it
// cannot be loaded, an https send fails before a byte goes out (exit 3), a
// CA file cannot be checked (exit 2), and a plain-HTTP send is not touched.
TEST(HttpsSend, WithoutOpenSslOnlyTlsFails) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tarvik-no-openssl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The loader looks in LD_LIBRARY_PATH before the system's folders, so it meets this text file
  // under the library's name and fails on it. The temporary stream is closed at the end of the
  // statement, so the file is complete before any sender starts.
  std::ofstream(dir / "libssl.so.3") << "not a library\n";
  std::vector<std::string> env = tarvik::fixture::SenderEnvironment("/nonexistent", "/nonexistent");
  env.push_back("LD_LIBRARY_PATH=" + dir.string());
  const std::vector<std::string> message = {"--tel", "13800000000", "--message", "hello"};
  const auto send = [&](std::vector<std::string> options) {
    options.insert(options.begin(), message.begin(), message.end());
    return tarvik::fixture::RunSender(options, env);
  };

  TTlsGateway tls(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  const auto https = send({"--gateway", "https://" + tls.HostPort()});
  EXPECT_EQ(https.Status, 3) << https.Err;
  // What follows the last colon is the loader's own wording, so it is not compared.
  EXPECT_NE(https.Err.find(": TLS is not available: cannot load OpenSSL (libssl.so.3): "), std::string::npos)
      << https.Err;
  // A loop instead of at(0): the test holds whether the sender never connected (no entry) or
  // connected and sent nothing (an empty entry).
  for (const std::string& request : tls.Requests()) EXPECT_EQ(request, "");

  const auto caFile = send({"--gateway", "https://" + tls.HostPort(), "--cacert", TTlsGateway::CaFile()});
  EXPECT_EQ(caFile.Status, 2) << caFile.Err;
  EXPECT_NE(caFile.Err.find("TLS is not available"), std::string::npos) << caFile.Err;

  tarvik::fixture::TFakeGateway plain(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  // HostPort without a scheme means plain HTTP. The environment is the same as above, so the
  // unusable library is still the first one found.
  const auto http = send({"--gateway", plain.HostPort()});
  EXPECT_EQ(http.Status, 0) << http.Err;
  EXPECT_EQ(http.Out, "错误代码：0\n");
  std::filesystem::remove_all(dir);
}

// A gateway that requires a client certificate, when none is set: nothing
// is sent, over TLS 1.2 and 1.3 alike, so trying again cannot send twice.
TEST(HttpsSend, AClientCertificateDemandedWhenNoneIsSetExits3) {
  // In TLS 1.3 a client can finish its side of the handshake before the server's refusal reaches
  // it, while in TLS 1.2 the refusal comes within the handshake. Both must end in the same message
  // with nothing sent.
  for (const auto protocols : {tarvik::fixture::TProtocols::Tls12Only, tarvik::fixture::TProtocols::Tls13Only}) {
    TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"),
                   {TLeaf::Good, protocols, tarvik::fixture::TClientAuth::Require});
    const auto result = Send({"--gateway", "https://" + gw.HostPort(), "--cacert", TTlsGateway::CaFile()});
    EXPECT_EQ(result.Status, 3) << result.Err;
    EXPECT_EQ(result.Out, "");
    EXPECT_EQ(result.Err,
              "tarvik-sms-send: " + gw.HostPort() + ": TLS handshake failed: the gateway asks for a client certificate\n");
    // The sender's exit does not mean the gateway is done with the connection, so its record is
    // read only after this wait.
    ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
    EXPECT_EQ(gw.Requests().at(0), "");
  }
}

// --cert and --key, or the settings' client_cert and client_key, for a
// gateway that requires a client certificate; an option's certificate
// comes with its own key (or the one in its file), not the settings' key.
TEST(HttpsSend, TheClientCertificateFromTheOptionsOrTheSettings) {
  const auto& pki = tarvik::fixture::TestPki();
  const std::string cert = pki.CertFile(TLeaf::Client), key = pki.KeyFile(TLeaf::Client);
  const std::string both = pki.Folder() + "/send-client-both.pem";
  {
    // The inner block closes the stream, which puts the whole file on disk before a sender reads
    // it. The same goes for the two settings files below.
    std::ofstream out(both, std::ios::binary);
    out << std::ifstream(cert).rdbuf() << std::ifstream(key).rdbuf();
  }
  const std::string config = pki.Folder() + "/send-client.conf";
  {
    std::ofstream out(config, std::ios::binary);
    // This pair is one the gateway should not accept. In the last row, success therefore shows
    // that both the certificate and the key came from the option's file and neither from these
    // settings.
    out << "[gateway]\nclient_cert = " << pki.CertFile(TLeaf::UntrustedClient)
        << "\nclient_key = " << pki.KeyFile(TLeaf::UntrustedClient) << "\n";
  }
  const std::string settingsOwn = pki.Folder() + "/send-client-own.conf";
  {
    std::ofstream out(settingsOwn, std::ios::binary);
    out << "[gateway]\nclient_cert = " << cert << "\nclient_key = " << key << "\n";
  }
  const struct {
    const char* Name;
    std::vector<std::string> Options;
  } rows[] = {
      {"--cert and --key", {"--cert", cert, "--key", key}},
      {"--cert holding the key", {"--cert", both}},
      {"the settings", {"--config", settingsOwn}},
      {"--cert over the settings' pair", {"--config", config, "--cert", both}},
  };
  for (const auto& row : rows) {
    // A new gateway for each row, so connection 0 below is that row's own.
    TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"),
                   {TLeaf::Good, tarvik::fixture::TProtocols::Current, tarvik::fixture::TClientAuth::Require});
    std::vector<std::string> options = {"--gateway", "https://" + gw.HostPort(), "--cacert", TTlsGateway::CaFile()};
    options.insert(options.end(), row.Options.begin(), row.Options.end());
    const auto result = Send(options);
    EXPECT_EQ(result.Status, 0) << row.Name << ": " << result.Err;
    EXPECT_EQ(result.Out, "错误代码：0\n") << row.Name;
    ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
    // Exit 0 alone would not tell which certificate was presented; the name the gateway saw does.
    EXPECT_EQ(gw.Facts(0).ClientName, "tarvik-sms test client") << row.Name;
  }
  std::filesystem::remove(both);
  std::filesystem::remove(config);
  std::filesystem::remove(settingsOwn);
}

// A client certificate or key that cannot serve is found before anything
// is sent, for an http gateway too, and a passphrase is never asked for.
TEST(HttpsSend, AClientCertificateThatCannotServeIsAUsageError) {
  const auto& pki = tarvik::fixture::TestPki();
  const std::string cert = pki.CertFile(TLeaf::Client);
  TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"),
                 {TLeaf::Good, tarvik::fixture::TProtocols::Current, tarvik::fixture::TClientAuth::Require});
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    std::string Says;
  } rows[] = {
      {"a key with a passphrase",
       {"--cert", cert, "--key", pki.ClientKeyWithPassphraseFile()},
       "it is protected by a passphrase, which cannot be asked for: give the key without one"},
      {"the key of another certificate", {"--cert", cert, "--key", pki.KeyFile(TLeaf::Good)}, "does not belong to"},
      {"no key", {"--cert", cert}, "there is no private key in it"},
      {"a key without a certificate", {"--key", pki.KeyFile(TLeaf::Client)}, "is given without its certificate"},
      {"a missing certificate", {"--cert", "/nonexistent/client.pem"}, "No such file or directory"},
  };
  for (const auto& row : rows) {
    // Nothing is expected to listen on port 1, so a sender that went on to connect would end with
    // 3 and not 2. The vector type is spelled out because a bare list mixing a std::string and a
    // literal has no single type to deduce.
    for (const std::string& gateway : std::vector<std::string>{"https://" + gw.HostPort(), "127.0.0.1:1"}) {
      std::vector<std::string> options = {"--gateway", gateway, "--cacert", TTlsGateway::CaFile()};
      options.insert(options.end(), row.Options.begin(), row.Options.end());
      const auto result = Send(options);
      EXPECT_EQ(result.Status, 2) << row.Name << ": " << result.Err;
      EXPECT_EQ(result.Err.rfind("tarvik-sms-send: TLS: ", 0), 0u) << row.Name << ": " << result.Err;
      EXPECT_NE(result.Err.find(row.Says), std::string::npos) << row.Name << ": " << result.Err;
      // Without its first letter the word matches in either case. The colon keeps the first row's
      // own message, where a comma follows "passphrase", from counting as a prompt.
      EXPECT_EQ(result.Err.find("assphrase:"), std::string::npos) << "a prompt: " << result.Err;
    }
  }
  // One gateway serves all the rows, so this single count covers every https round above.
  EXPECT_EQ(gw.Connections(), 0u);
}

TEST(HttpsSend, OtherSchemeIsAUsageError) {
  // Status 2 and not 3 shows that the scheme was refused before a connection was tried.
  const auto result = Send({"--gateway", "ftp://127.0.0.1:1"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("the scheme must be http:// or https://"), std::string::npos) << result.Err;
}

TEST(HttpsSend, ACaFileThatCannotServeIsAUsageError) {
  TTlsGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  struct {
    const char* Name;
    std::string CaFile;
    const char* Says;
  } rows[] = {
      {"a directory", "/tmp", "it is a directory"},
      {"missing", "/nonexistent/ca.pem", "No such file or directory"},
      {"not PEM", "/dev/null", "cannot use the CA file"},
  };
  for (const auto& row : rows) {
    // The plain HTTP address has no use for a CA file, yet an unusable one must be reported there
    // as well.
    for (const std::string& gateway : std::vector<std::string>{"https://" + gw.HostPort(), "127.0.0.1:1"}) {
      const auto result = Send({"--gateway", gateway, "--cacert", row.CaFile});
      EXPECT_EQ(result.Status, 2) << row.Name << ": " << result.Err;
      EXPECT_NE(result.Err.find(row.Says), std::string::npos) << row.Name << ": " << result.Err;
    }
  }
  // Checked after the loop, so a connection made in any of the rounds fails the test.
  EXPECT_EQ(gw.Connections(), 0u);
}

}  // namespace
