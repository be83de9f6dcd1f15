// tarvik-sms-send run as a process, with pipes, against the scripted
// loopback gateway.  Each run gets a fresh HOME and XDG_CONFIG_HOME, so a
// developer's own settings never leak in, and LC_ALL=C.UTF-8 unless a test
// says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TChildProcess;
using tarvik::fixture::TClosedPort;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "xdg");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the settings file where the program looks by default.
  std::string WriteSettings(const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / "xdg" / "tarvik-sms" / "tarvik-sms.conf";
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path.string();
  }

  TRun Run(std::vector<std::string> args, const std::string& input = "",
           const std::string& lcAll = "C.UTF-8") {
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "xdg").string(),
        "LC_ALL=" + lcAll,
    };
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);

    args.insert(args.begin(), TARVIK_SMS_SEND);
    TChildProcess child(std::move(args), &env);
    EXPECT_TRUE(child.Started()) << TARVIK_SMS_SEND;
    const TChildProcess::TResult result = child.Communicate(input);
    return {result.Status, result.Out, result.Err};
  }

  // The body of the only request the gateway received.
  static std::string OnlyBody(const TFakeGateway& gw) {
    const auto requests = gw.Requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    const auto end = requests[0].find("\r\n\r\n");
    return end == std::string::npos ? std::string() : requests[0].substr(end + 4);
  }

  fs::path dir_;
};

TEST_F(Cli, SendsTheFiveLineFormAndPrintsTheReplyLine) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "13800000000", "--message", "你好",
                        "--password-stdin"},
                       "secret\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  EXPECT_EQ(run.Err, "");

  const std::string body =
      "accName=&accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69&content=%E4%BD%A0%E5%A5%BD"
      "&aimcodes=13800000000&dataTypestring&";
  const auto requests = gw.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "POST /sdk/send HTTP/1.0\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Host: " + gw.HostPort() + "\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n" + body);
}

TEST_F(Cli, SettingsFillWhatTheOptionsLeaveOut) {
  TFakeGateway gw;
  WriteSettings("[gateway]\naddress = " + gw.HostPort() +
                "\ncodepage = GBK\n[start]\nuser = 张三\npassword = \" secret \"\n"
                "tel = 13900000000\n");
  const TRun fromFile = Run({"--message", "a\nb"});
  EXPECT_EQ(fromFile.Status, 0) << fromFile.Err;
  EXPECT_EQ(fromFile.Out, "错误代码：OK\n");
  EXPECT_EQ(OnlyBody(gw),
            "accName=%D5%C5%C8%FD&accPwd=320BB1D43EC042096A83DBAC6DC9294A"
            "&content=a%0D%0Ab&aimcodes=13900000000&dataTypestring&");

  TFakeGateway other;
  const TRun overridden = Run({"--gateway", other.HostPort(), "--user", "李", "--tel", "1",
                               "--codepage", "UTF-8", "--message", "m", "--password-stdin"},
                              "pw");  // a last line without its line end
  EXPECT_EQ(overridden.Status, 0) << overridden.Err;
  EXPECT_EQ(OnlyBody(other),
            "accName=%E6%9D%8E&accPwd=8FE4C11451281C094A6578E6DDBF5EED"  // MD5("pw") upper
            "&content=m&aimcodes=1&dataTypestring&");
}

TEST_F(Cli, PasswordLineThenMessageBothFromStandardInput) {
  TFakeGateway gw;
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--password-stdin",
                        "--message-file", "-"},
                       " secret \r\n\nline 1\nline 2\n\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(OnlyBody(gw),
            "accName=&accPwd=320BB1D43EC042096A83DBAC6DC9294A"  // spaces kept
            "&content=line+1%0D%0Aline+2&aimcodes=1&dataTypestring&");
}

TEST_F(Cli, CodePageComesFromOptionSettingsOrLocale) {
  struct {
    const char* name;
    std::string settings;
    std::vector<std::string> extra;
    const char* lcAll;
    const char* accName;
  } rows[] = {
      {"UTF-8 locale", "", {}, "C.UTF-8", "accName=%E5%BC%A0"},
      {"C locale lacks it", "", {}, "C", "accName=%3F"},
      {"settings before locale", "[gateway]\ncodepage = CP936\n", {}, "C", "accName=%D5%C5"},
      {"option before settings", "[gateway]\ncodepage = CP936\n", {"--codepage", "UTF-8"}, "C",
       "accName=%E5%BC%A0"},
  };
  for (const auto& row : rows) {
    TFakeGateway gw;
    WriteSettings(row.settings);
    std::vector<std::string> args = {"--gateway", gw.HostPort(), "--user", "张", "--tel", "1",
                                     "--message", "m"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const TRun run = Run(args, "", row.lcAll);
    EXPECT_EQ(run.Status, 0) << row.name << ": " << run.Err;
    EXPECT_EQ(OnlyBody(gw).substr(0, OnlyBody(gw).find('&')), row.accName) << row.name;
  }
}

TEST_F(Cli, TypedTextIsTakenInTheLocalesCharset) {
  TFakeGateway gw;
  WriteSettings("[start]\ntel = 李\n");  // the settings file stays UTF-8
  const TRun run = Run({"--gateway", gw.HostPort(), "--user", "\xD5\xC5", "--message", "\xC4\xE3\xBA\xC3"},
                       "", "zh_CN.GBK");
  EXPECT_EQ(run.Status, 0) << run.Err;
  // 张 in GBK, the locale's code page, on the wire; 你好 as UTF-8; 李 from the file in GBK.
  EXPECT_EQ(OnlyBody(gw),
            "accName=%D5%C5&accPwd=D41D8CD98F00B204E9800998ECF8427E&content=%E4%BD%A0%E5%A5%BD"
            "&aimcodes=%C0%EE&dataTypestring&");

  const TRun bad = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "\xFF"}, "", "zh_CN.GBK");
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("the message is not valid GBK"), std::string::npos) << bad.Err;
}

TEST_F(Cli, FailuresOfTheExchange) {
  {
    SCOPED_TRACE("refused: nothing reached the gateway");
    const int port = tarvik::fixture::PickClosedPort();
    const TRun run = Run({"--gateway", "127.0.0.1:" + std::to_string(port), "--tel", "1",
                          "--message", "m"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("Socket Error # 10061"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("Connection refused."), std::string::npos) << run.Err;
  }
  {
    SCOPED_TRACE("error status");
    TFakeGateway gw;
    gw.Enqueue(TScript::Reply(
        "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail"));
    const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "tarvik-sms-send: HTTP/1.0 500 Internal Server Error\n");
    EXPECT_EQ(gw.Requests().size(), 1u);  // never retried
  }
  {
    SCOPED_TRACE("closed without a reply: the request may have arrived");
    TFakeGateway gw(TScript{});
    const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "tarvik-sms-send: Connection Closed Gracefully.\n");
    EXPECT_EQ(gw.Connections(), 1u);
  }
}

TEST_F(Cli, SuccessReplyTellsAnAcceptedMessageFromARejectedOne) {
  struct {
    const char* name;
    std::string reply;
    std::vector<std::string> extra;
    int status;
  } rows[] = {
      {"no success reply set: any reply is a send", "1", {}, 0},
      {"the success reply", "0", {"--success-reply", "0"}, 0},
      {"the success reply, padded", "0\r\n", {"--success-reply", " 0 "}, 0},
      {"another reply is a rejection", "1", {"--success-reply", "0"}, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TFakeGateway gw;
    gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: " +
                              std::to_string(row.reply.size()) + "\r\n\r\n" + row.reply));
    std::vector<std::string> args = {"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, row.status) << run.Err;
    EXPECT_EQ(run.Out.rfind("错误代码：", 0), 0u) << run.Out;  // the line is printed either way
  }

  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n2"));
  WriteSettings("[gateway]\naddress = " + gw.HostPort() + "\nsuccess_reply = 0\n");
  EXPECT_EQ(Run({"--tel", "1", "--message", "m"}).Status, 4);
}

TEST_F(Cli, BadUsageOrNothingToSendSendsNothing) {
  TFakeGateway gw;
  const std::string g = gw.HostPort();
  const std::string notUtf8 = (dir_ / "gbk.txt").string();
  std::ofstream(notUtf8, std::ios::binary) << "\xC4\xE3\xBA\xC3";  // 你好 in GBK
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* says;
  } rows[] = {
      {"blank message", {"--gateway", g, "--tel", "1", "--message", " \n\t"}, "", "message is empty"},
      {"blank recipient", {"--gateway", g, "--tel", " ", "--message", "m"}, "", "recipient is empty"},
      {"recipient tested first", {"--gateway", g, "--message", ""}, "", "recipient is empty"},
      {"no message option", {"--gateway", g, "--tel", "1"}, "", "--message"},
      {"both message options", {"--tel", "1", "--message", "m", "--message-file", "-"}, "", "not both"},
      {"unknown option", {"--tel", "1", "--message", "m", "--bogus"}, "", "unknown option '--bogus'"},
      {"no password option", {"--tel", "1", "--message", "m", "--password=x"}, "", "--password-stdin"},
      {"value missing", {"--tel", "1", "--message"}, "", "needs a value"},
      {"flag with a value", {"--tel", "1", "--message", "m", "--trace=1"}, "", "takes no value"},
      {"stray argument", {"--tel", "1", "--message", "m", "extra"}, "", "unexpected argument"},
      {"bad gateway", {"--gateway", "h:99999", "--tel", "1", "--message", "m"}, "", "port"},
      {"bad time limit", {"--gateway", g, "--tel", "1", "--message", "m", "--max-time", "-1"}, "", "--max-time"},
      {"time limit not a number", {"--gateway", g, "--tel", "1", "--message", "m", "--connect-timeout", "1s"}, "", "--connect-timeout"},
      {"IPv6 gateway", {"--gateway", "[::1]:80", "--tel", "1", "--message", "m"}, "", "IPv6"},
      {"bad code page", {"--gateway", g, "--codepage", "NOPE", "--tel", "1", "--message", "m"}, "", "NOPE"},
      {"missing config", {"--config", (dir_ / "none.conf").string(), "--tel", "1", "--message", "m"}, "", "none.conf"},
      {"missing message file", {"--gateway", g, "--tel", "1", "--message-file", (dir_ / "none.txt").string()}, "", "none.txt"},
      {"message not UTF-8", {"--gateway", g, "--tel", "1", "--message-file", notUtf8}, "", "not valid UTF-8"},
      {"no password on stdin", {"--gateway", g, "--tel", "1", "--message", "m", "--password-stdin"}, "", "standard input is empty"},
  };
  for (const auto& row : rows) {
    const TRun run = Run(row.args, row.input);
    EXPECT_EQ(run.Status, 2) << row.name << ": " << run.Err;
    EXPECT_EQ(run.Out, "") << row.name;
    EXPECT_NE(run.Err.find(row.says), std::string::npos) << row.name << ": " << run.Err;
  }
  EXPECT_EQ(gw.Connections(), 0u);
}

TEST_F(Cli, SettingsProblemsAreToldOnStandardError) {
  TFakeGateway gw;
  WriteSettings("[start]\npassword = secret\ntel = 1\n", 0644);
  const TRun readable = Run({"--gateway", gw.HostPort(), "--message", "m"});
  EXPECT_EQ(readable.Status, 0) << readable.Err;
  EXPECT_NE(readable.Err.find("warning: "), std::string::npos) << readable.Err;
  EXPECT_NE(readable.Err.find("chmod 600"), std::string::npos) << readable.Err;

  WriteSettings("[start]\npassword = \"open\n");
  const TRun malformed = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
  EXPECT_EQ(malformed.Status, 2);
  EXPECT_NE(malformed.Err.find("tarvik-sms.conf:2:"), std::string::npos) << malformed.Err;
  EXPECT_EQ(gw.Connections(), 1u);
}

TEST_F(Cli, TraceShowsBothSidesWithSecretsMasked) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply(
      "HTTP/1.0 200 OK\r\nSet-Cookie: sid=s3cr3t; path=/\r\nContent-Length: 1\r\n\r\n0"));
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m",
                        "--password-stdin", "--trace"},
                       "secret\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  for (const char* shown : {"> POST /sdk/send HTTP/1.0\n", "> accName=&accPwd=********&content=m",
                            "< HTTP/1.0 200 OK\n", "< Set-Cookie: ********\n", "< 0\n"})
    EXPECT_NE(run.Err.find(shown), std::string::npos) << shown << " in:\n" << run.Err;
  for (const char* hidden : {"5EBE2294", "s3cr3t"})
    EXPECT_EQ(run.Err.find(hidden), std::string::npos) << hidden << " in:\n" << run.Err;
  EXPECT_LT(run.Err.find("> POST"), run.Err.find("< HTTP"));

  TFakeGateway failing;
  failing.Enqueue(TScript::Reply("HTTP/1.0 404 Not Found\r\n\r\n"));
  const TRun failed = Run({"--gateway", failing.HostPort(), "--tel", "1", "--message", "m",
                           "--trace"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_NE(failed.Err.find("> POST /sdk/send HTTP/1.0\n"), std::string::npos) << failed.Err;
  EXPECT_NE(failed.Err.find("< HTTP/1.0 404 Not Found\n"), std::string::npos) << failed.Err;
}

TEST_F(Cli, HelpAndVersion) {
  const TRun help = Run({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out.rfind("Usage: tarvik-sms-send ", 0), 0u) << help.Out;
  EXPECT_NE(help.Out.find("--password-stdin"), std::string::npos);
  EXPECT_EQ(Run({"-h"}).Out, help.Out);

  const TRun version = Run({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, "tarvik-sms-send " TARVIK_VERSION "\n");
}

}  // namespace
