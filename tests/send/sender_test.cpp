// SPDX-License-Identifier: Apache-2.0
// The send layer: the configuration resolved from overrides and the
// settings file, the five lines, what a reply or a failure means, and one
// send through the sender against the scripted gateway.
#include "send/config.h"
#include "send/sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <thread>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/usage_error.h"
#include "gateway/errors.h"
#include "tests/fixtures/fake_gateway.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixture::TClosedPort;
using fixture::TFakeGateway;
using fixture::TScript;

const TCodePage& Gbk() {
  static const TCodePage cp("GBK");
  return cp;
}

// What a failure means, decided in one place: did any request byte go out?
TEST(FailureOutcome, AsksTheFailureWhetherTheRequestWentOut) {
  using P = ESocketError::TPhase;
  EIdException unsentTimeout("Read Timeout", true);
  unsentTimeout.SetRequestWritten(false);  // as the client sets it
  ESocketError resetBeforeAnyByte(10054, P::Send);
  resetBeforeAnyByte.SetRequestWritten(false);
  const std::bad_alloc noMemory;
  const struct {
    const char* Name;
    const std::exception& Failure;
    TSendResult Result;
    bool QuotesGateway;
  } rows[] = {
      {"unresolved name", ESocketError(11001, P::Resolve), TSendResult::NotSent, false},
      {"refused connection", ESocketError(10061, P::Connect), TSendResult::NotSent, false},
      {"reset while receiving", ESocketError(10054, P::Receive), TSendResult::Uncertain, false},
      {"reset before any byte went out", resetBeforeAnyByte, TSendResult::NotSent, false},
      {"refused handshake", ETlsError("TLS handshake failed: x", true), TSendResult::NotSent, false},
      {"broken TLS stream", ETlsError("TLS error: x", false), TSendResult::Uncertain, false},
      {"cancelled before", ECancelled(false), TSendResult::NotSent, true},
      {"cancelled after", ECancelled(true), TSendResult::Uncertain, true},
      {"status failure", EHttpProtocolError("HTTP/1.0 500 Oops", 500, "x"), TSendResult::Uncertain, true},
      {"reply cut off", EConnClosedGracefully(), TSendResult::Uncertain, true},
      {"as the client set it", unsentTimeout, TSendResult::NotSent, true},
      {"not the client's", noMemory, TSendResult::Uncertain, true},
  };
  for (const auto& row : rows) {
    const TSendOutcome outcome = FailureOutcome(row.Failure);
    EXPECT_EQ(outcome.Result, row.Result) << row.Name;
    EXPECT_EQ(outcome.Message, row.Failure.what()) << row.Name;
    EXPECT_EQ(outcome.Text(), row.Failure.what()) << row.Name;
    EXPECT_EQ(outcome.MessageQuotesGateway, row.QuotesGateway) << row.Name;
    EXPECT_FALSE(outcome.Replied()) << row.Name;
  }
}

TEST(ReplyResult, RejectedOnlyWhenASuccessReplyIsSetAndDiffers) {
  const std::optional<std::string> unset, zero = "0", chinese = "成功";
  EXPECT_EQ(ReplyResult("anything", unset), TSendResult::Sent);
  EXPECT_EQ(ReplyResult("", unset), TSendResult::Sent);
  EXPECT_EQ(ReplyResult("0", zero), TSendResult::Sent);
  EXPECT_EQ(ReplyResult(" 0\r\n", zero), TSendResult::Sent);
  EXPECT_EQ(ReplyResult("1", zero), TSendResult::Rejected);
  EXPECT_EQ(ReplyResult("", zero), TSendResult::Rejected);
  EXPECT_EQ(ReplyResult("成功", chinese), TSendResult::Sent);
}

TEST(FieldLines, TheFiveLinesInTheirOrder) {
  const TAccountLines account(" 张三 ", "secret", Gbk());
  EXPECT_EQ(account.NameLine(), "accName=\xD5\xC5\xC8\xFD");
  EXPECT_EQ(account.PasswordLine(), "accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69");
  const TFieldList fields = FieldLines(account, " 139,137 ", "a\nb ", false, Gbk());
  const TFieldList want = {"accName=\xD5\xC5\xC8\xFD", "accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69", "content=a\r\nb",
                           "aimcodes=139,137", "dataTypestring"};
  EXPECT_EQ(fields, want);
  // Malformed UTF-8 goes out as U+FFFD unless the caller checked it.
  EXPECT_EQ(FieldLines(account, "1", "a\xFF", false, Gbk())[2], "content=a\xEF\xBF\xBD");
  // The same lines as BuildFieldList's, which is made of it.
  EXPECT_EQ(*BuildFieldList({" 张三 ", "secret", " 139,137 ", "a\nb "}, Gbk()), want);
}

TEST(FieldLines, TheAccountsDigestLineIsOneLockedCopyUntilForgotten) {
  TAccountLines account("demo", "secret", Gbk());
  const std::string_view line = account.PasswordLine();
  // One page of its own, apart from the heap.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.data()) % 4096, 0u);
  account.Forget();
  EXPECT_TRUE(account.PasswordLine().empty());
  EXPECT_FALSE(account.PasswordLineLocked());
}

// A folder that holds a settings file for the config tests.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "tarvik-sms.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  }
  TConfigOverrides WithFile() const {
    TConfigOverrides overrides;
    overrides.Config = path_;
    return overrides;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(Config, OverridesBeatTheFileAndTheFileBeatsTheDefaults) {
  Write("[gateway]\naddress = gw.example:8081\ncodepage = GBK\nconnect_timeout = 3\nmax_time = 9\n"
        "success_reply = 0\nmax_reply_bytes = 4096\n[start]\nuser = u\npassword = p\ntel = 1\n");
  TSettings settings;
  std::vector<std::string> warnings;
  TSendConfig config = ResolveConfig(WithFile(), &settings, &warnings);
  EXPECT_EQ(config.Gateway.Host, "gw.example");
  EXPECT_EQ(config.Gateway.Port, 8081);
  EXPECT_EQ(config.CodePage.Name(), "GBK");
  EXPECT_EQ(config.ConnectTimeout, 3);
  EXPECT_EQ(config.MaxTime, 9);
  EXPECT_EQ(config.SuccessReply, "0");
  EXPECT_EQ(config.MaxReplyBytes, 4096u);
  EXPECT_EQ(settings.UserName, "u");
  EXPECT_EQ(settings.Password, "p");
  EXPECT_EQ(settings.Tel, "1");
  EXPECT_TRUE(warnings.empty());

  TConfigOverrides overrides = WithFile();
  overrides.Gateway = "https://other.example";
  overrides.User = "v";
  overrides.Tel = "2";
  overrides.CodePage = "UTF-8";
  overrides.ConnectTimeout = "0.5";
  overrides.MaxTime = "0";
  overrides.SuccessReply = "OK";
  config = ResolveConfig(overrides, &settings, &warnings);
  EXPECT_TRUE(config.Gateway.Secure);
  EXPECT_EQ(config.Gateway.Port, 443);
  EXPECT_EQ(config.CodePage.Name(), "UTF-8");
  EXPECT_EQ(config.ConnectTimeout, 0.5);
  EXPECT_EQ(config.MaxTime, 0);
  EXPECT_EQ(config.SuccessReply, "OK");
  EXPECT_EQ(settings.UserName, "v");
  EXPECT_EQ(settings.Password, "p");
  EXPECT_EQ(settings.Tel, "2");
}

TEST_F(Config, EveryFailureIsAUsageErrorWithItsStepsMessage) {
  Write("[start]\nuser = u\n");
  const auto message = [&](TConfigOverrides overrides) -> std::string {
    try {
      ResolveConfig(overrides, nullptr, nullptr);
    } catch (const EUsageError& e) {
      return std::string(e.Hint() ? "hint: " : "") + e.what();
    }
    return "no failure";
  };
  TConfigOverrides missing;
  missing.Config = (dir_ / "none.conf").string();
  EXPECT_EQ(message(missing), missing.Config.value() + ": No such file or directory");
  TConfigOverrides badAddress = WithFile();
  badAddress.Gateway = "ftp://x";
  EXPECT_EQ(message(badAddress), "invalid gateway address \"ftp://x\": the scheme must be http:// or https://");
  TConfigOverrides badCodePage = WithFile();
  badCodePage.CodePage = "NO-SUCH-CHARSET";
  EXPECT_TRUE(message(badCodePage).ends_with(" (iconv --list shows the known names)")) << message(badCodePage);
  TConfigOverrides badSeconds = WithFile();
  badSeconds.MaxTime = "1e3";
  EXPECT_EQ(message(badSeconds), "hint: --max-time needs a number of seconds, such as 10 or 2.5");
  TConfigOverrides badCaFile = WithFile();
  badCaFile.CaFile = dir_.string();  // a folder
  EXPECT_TRUE(message(badCaFile).starts_with("TLS: cannot use the CA file")) << message(badCaFile);
}

TEST_F(Config, WarningsAreKeptWhenAStepFails) {
  Write("[gateway]\naddress = x:notaport\nbogus = 1\n");
  std::vector<std::string> warnings;
  EXPECT_THROW(ResolveConfig(WithFile(), nullptr, &warnings), EUsageError);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("unknown key \"bogus\""), std::string::npos) << warnings[0];
}

// The window's two steps keep their own failures.
TEST_F(Config, TheStepsApartThrowWhatTheyFind) {
  TConfigOverrides missing;
  missing.Config = (dir_ / "none.conf").string();
  try {
    SettingsWithOverrides(missing, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const EUsageError&) {
    ADD_FAILURE() << "a settings file that cannot be used is not a usage error here";
  } catch (const std::runtime_error&) {
  }
  TSettings settings;
  settings.GatewayAddress = "127.0.0.1:notaport";
  EXPECT_THROW(SendConfigOf(settings), std::invalid_argument);
  settings.GatewayAddress = "127.0.0.1";
  settings.CodePage = "NO-SUCH-CHARSET";
  EXPECT_THROW(SendConfigOf(settings), std::invalid_argument);
  settings.CodePage = "UTF-8";
  settings.CaFile = dir_.string();
  EXPECT_THROW(SendConfigOf(settings), ETlsError);
}

// The proxy and the address family, from the settings and the environment.
TEST_F(Config, TheProxyComesFromTheSettingsOrTheEnvironment) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      const auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  TSettings settings;
  settings.GatewayAddress = "https://gw.example";
  settings.CodePage = "UTF-8";
  const TGetEnv proxied = env({{"https_proxy", "http://u:p%40ss@proxy.example:3128"}});
  TSendConfig config = SendConfigOf(settings, proxied);
  ASSERT_TRUE(config.Proxy);
  EXPECT_EQ(config.Proxy->HostPort(), "proxy.example:3128");
  EXPECT_EQ(config.Proxy->Password, "p@ss");
  EXPECT_EQ(config.ProxySource, "https_proxy");

  settings.Proxy = "";  // none, whatever the environment says
  EXPECT_FALSE(SendConfigOf(settings, proxied).Proxy);
  settings.Proxy = "http://set.example:1";
  config = SendConfigOf(settings, proxied);
  ASSERT_TRUE(config.Proxy);
  EXPECT_EQ(config.Proxy->HostPort(), "set.example:1");
  EXPECT_EQ(config.ProxySource, "");
  settings.NoProxy = ".example";
  EXPECT_FALSE(SendConfigOf(settings, proxied).Proxy);

  settings.Proxy.reset();
  settings.NoProxy.reset();
  try {
    SendConfigOf(settings, env({{"ALL_PROXY", "socks5://x:1"}}));
    ADD_FAILURE() << "a socks proxy was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("(from ALL_PROXY)"), std::string::npos) << e.what();
  }

  settings.GatewayAddress = "[::1]:8080";
  settings.IpFamily = TIpFamily::V4;
  EXPECT_THROW(SendConfigOf(settings, env({})), std::invalid_argument);
  settings.Proxy = "http://10.0.0.1:3128";  // through a proxy, the gateway's family is the proxy's concern
  EXPECT_NO_THROW(SendConfigOf(settings, env({})));
  settings.Proxy.reset();
  settings.IpFamily = TIpFamily::V6;
  EXPECT_EQ(SendConfigOf(settings, env({})).IpFamily, TIpFamily::V6);
}

TSendConfig ConfigFor(const std::string& hostPort) {
  TSettings settings;
  settings.GatewayAddress = hostPort;
  settings.CodePage = "UTF-8";
  return SendConfigOf(settings);
}

TSendInput Input() { return {"demo", "secret", "13800000000", "hi"}; }

TEST(Sender, SetsUpItsClientFromTheConfiguration) {
  TSettings settings;
  settings.GatewayAddress = "gw.example:9";
  settings.ConnectTimeout = 2.5;
  settings.MaxTime = 30;
  settings.MaxReplyBytes = 4096;
  settings.IpFamily = TIpFamily::V6;
  settings.Proxy = "http://proxy.example:3";
  TSenderHooks hooks;
  hooks.CancelToken = std::make_shared<TCancelToken>();
  hooks.SharedCookies = std::make_shared<TSharedCookieStore>();
  TIdHTTP client;
  TSender sender(client, SendConfigOf(settings), hooks);
  EXPECT_EQ(&sender.Client(), &client);
  EXPECT_EQ(sender.Endpoint(), "http://gw.example:9/sdk/send");
  EXPECT_EQ(client.ConnectTimeout, 2.5);
  EXPECT_EQ(client.MaxTime, 30);
  EXPECT_EQ(client.MaxReplyBytes, 4096u);
  EXPECT_EQ(client.CancelToken, hooks.CancelToken);
  EXPECT_EQ(client.SharedCookies, hooks.SharedCookies);
  EXPECT_EQ(client.IpFamily, TIpFamily::V6);
  ASSERT_TRUE(client.Proxy);
  EXPECT_EQ(client.Proxy->HostPort(), "proxy.example:3");
}

TEST(Sender, ARepliedSendIsSentOrRejectedAndLeavesNoConnection) {
  TFakeGateway gw(TScript::Reply("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n1"));
  TSendConfig config = ConfigFor(gw.HostPort());
  {
    TSender sender(config);
    TSendInput input = Input();
    const TSendOutcome outcome = sender.Send(std::move(input));
    EXPECT_EQ(outcome.Result, TSendResult::Sent);
    EXPECT_EQ(outcome.Body, "1");
    EXPECT_EQ(outcome.Text(), "错误代码：1");
    EXPECT_TRUE(input.Password.empty());
    EXPECT_FALSE(sender.Client().Connected());
  }
  config.SuccessReply = "0";
  TSender sender(config);
  EXPECT_EQ(sender.Send(Input()).Result, TSendResult::Rejected);
  ASSERT_TRUE(gw.WaitForFinished(2, std::chrono::seconds(5)));
  EXPECT_NE(gw.Requests()[0].find("\r\n\r\naccName=demo&accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69&content=hi&"
                                  "aimcodes=13800000000&dataTypestring&"),
            std::string::npos)
      << gw.Requests()[0];
}

TEST(Sender, AFailedSendSaysWhetherTheGatewayMayHaveIt) {
  TClosedPort closed;
  TSender refused(ConfigFor("127.0.0.1:" + std::to_string(closed.Port())));
  TSendOutcome outcome = refused.Send(Input());
  EXPECT_EQ(outcome.Result, TSendResult::NotSent);
  EXPECT_EQ(outcome.Message, "Socket Error # 10061\r\nConnection refused.");

  TFakeGateway gw(TScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nab").Reset());
  TSender reset(ConfigFor(gw.HostPort()));
  outcome = reset.Send(Input());
  EXPECT_EQ(outcome.Result, TSendResult::Uncertain);
  EXPECT_EQ(outcome.Message, "Socket Error # 10054\r\nConnection reset by peer.");
}

// Retries: only what left nothing sent and may pass, each announced, the
// place named; a cancel ends the wait.
TEST(Sender, RetriesWhatMayPassAndSaysWhereItFailed) {
  const TClosedPort closed;
  TSendConfig config = ConfigFor("127.0.0.1:" + std::to_string(closed.Port()));
  config.Retry = {2, 0.05, 0};
  std::vector<std::pair<int, double>> announced;
  TSender refused(config);
  TSendOutcome outcome = refused.Send(Input(), [&](const TSendOutcome& failed, int next, double delay) {
    EXPECT_EQ(failed.Result, TSendResult::NotSent);
    announced.emplace_back(next, delay);
  });
  EXPECT_EQ(outcome.Result, TSendResult::NotSent);
  EXPECT_EQ(outcome.Tries, 3);
  EXPECT_TRUE(outcome.MayPassLater);
  EXPECT_EQ(outcome.Where, "127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_EQ(announced, (std::vector<std::pair<int, double>>{{2, 0.05}, {3, 0.05}}));

  // A gateway that comes up.
  TFakeGateway late(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"), nullptr, fixture::TFamily::V4, 0,
                    std::chrono::milliseconds(300));
  config = ConfigFor(late.HostPort());
  config.Retry = {20, 0.1, 0};
  TSender comesUp(config);
  outcome = comesUp.Send(Input());
  EXPECT_EQ(outcome.Result, TSendResult::Sent);
  EXPECT_GE(outcome.Tries, 2);

  // One that took the request: never again.
  TFakeGateway took(TScript{});
  config = ConfigFor(took.HostPort());
  config.Retry = {3, 0.05, 0};
  TSender once(config);
  outcome = once.Send(Input());
  EXPECT_EQ(outcome.Result, TSendResult::Uncertain);
  EXPECT_EQ(outcome.Tries, 1);
  EXPECT_EQ(took.Connections(), 1u);

  // A cancel in the middle of a long wait.
  config = ConfigFor("127.0.0.1:" + std::to_string(closed.Port()));
  config.Retry = {3, 60, 0};
  TSenderHooks hooks;
  hooks.CancelToken = std::make_shared<TCancelToken>();
  TSender waiting(config, hooks);
  std::thread canceller([token = hooks.CancelToken] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  outcome = waiting.Send(Input());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome.Result, TSendResult::NotSent);
  EXPECT_EQ(outcome.Message, "Send cancelled: nothing was sent");
}

// A batch's hook fails (its journal): the failure is the caller's and
// leaves as it was thrown; nothing went out.
TEST(Sender, AHookFailureLeavesAsThrownWithNothingWritten) {
  TFakeGateway gw;
  TSender sender(ConfigFor(gw.HostPort()));
  const TAccountLines account("demo", "secret", sender.Config().CodePage);
  struct EHookFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(sender.Send(account, "1", "hi", false, [] { throw EHookFailed("journal"); }), EHookFailed);
  ASSERT_TRUE(gw.WaitForFinished(1, std::chrono::seconds(5)));
  EXPECT_EQ(gw.Requests()[0], "");
  // The hook was for that send only.
  EXPECT_EQ(sender.Send(account, "1", "hi", false).Result, TSendResult::Sent);
}

}  // namespace
}  // namespace tarvik
