// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send run as a process, with pipes, against the scripted
// loopback gateway.  Each run gets a fresh HOME and XDG_CONFIG_HOME, so a
// developer's own settings never leak in, and LC_ALL=C.UTF-8 unless a test
// says otherwise.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tests/cli/sender_process.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TChildProcess;
using tarvik::fixture::TClosedPort;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

using TRun = tarvik::fixture::TSenderRun;

// Each test starts a scripted gateway, runs the sender against it through Run, RunRedirected or
// RunOnTerminals, and then compares the exit status, both output streams and the bytes the gateway
// recorded. The statuses the tests expect are 0 for a send, 1 for an exchange that failed once
// connected, 2 for input refused before anything is sent, 3 for a gateway that could not be
// reached, and 4 for a reply that means rejection.
class Cli : public tarvik::fixture::SenderProcessTest {
 protected:
  // Writes the settings file where the program looks by default.
  std::string WriteSettings(const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / "xdg" / "tarvik-sms" / "tarvik-sms.conf";
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the sender can read it. Truncation lets a test call this again and leave
    // nothing of its earlier settings.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set explicitly because a newly created file gets one that depends on the umask,
    // and a rewritten file keeps its old one. 0600 is the quiet default; a test passes 0644 to
    // provoke the warning about readable passwords.
    chmod(path.c_str(), mode);
    return path.string();
  }

  // The body of the only request the gateway received.
  static std::string OnlyBody(const TFakeGateway& gw) {
    const auto requests = gw.Requests();
    // ASSERT_EQ returns no value and so cannot be used in a function that returns a string. The
    // check is therefore an EXPECT, and the next line guards the index.
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    // The first blank line ends the head. Adding 4 skips CR LF CR LF, so what remains is exactly
    // the form body.
    const auto end = requests[0].find("\r\n\r\n");
    return end == std::string::npos ? std::string() : requests[0].substr(end + 4);
  }

  // Runs the sender with standard output and error on two pseudo-terminals
  // (raw, so that LF stays LF) and standard input on /dev/null; returns
  // what each terminal received.
  TRun RunOnTerminals(std::vector<std::string> args, const std::string& lcAll = "C.UTF-8") {
    TRun run;
    int outMaster = -1, outSlave = -1, errMaster = -1, errSlave = -1;
    termios raw {};
    // Raw mode turns off output processing, which would otherwise send each LF as CR LF and break
    // the byte-for-byte comparisons.
    cfmakeraw(&raw);
    if (openpty(&outMaster, &outSlave, nullptr, &raw, nullptr) != 0 ||
        openpty(&errMaster, &errSlave, nullptr, &raw, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return run;
    }
    args.insert(args.begin(), TARVIK_SMS_SEND);
    std::vector<std::string> env = Environment(lcAll);
    // posix_spawn wants null-terminated arrays of char*. These pointers lead into the strings of
    // args and env, so neither vector may change from here until the spawn call has returned.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child performs these actions in the order they were added: the slaves must be duplicated
    // onto 1 and 2 before the loop below closes the original descriptors.
    posix_spawn_file_actions_adddup2(&actions, outSlave, 1);
    posix_spawn_file_actions_adddup2(&actions, errSlave, 2);
    for (int fd : {outMaster, outSlave, errMaster, errSlave}) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own slave ends. While one stays open, the master never reports
    // the end of output, and the loop below would run until its deadline.
    close(outSlave);
    close(errSlave);
    if (spawned == 0) {
      // Read both until the child's side is closed (EIO on Linux), each
      // wait bounded.
      std::string* into[2] = {&run.Out, &run.Err};
      pollfd fds[2] = {{outMaster, POLLIN, 0}, {errMaster, POLLIN, 0}};
      // One limit of 20 seconds covers the whole run. The one-second timeout of poll makes the
      // loop look at the clock again even when the sender prints nothing.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
          // A hang-up or an error counts as readable too: output may still be waiting in the
          // terminal, and it is the failing read that finally marks the stream as finished.
          if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buffer[4096];
          const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
          if (n > 0) {
            into[k]->append(buffer, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            // poll ignores entries with a negative descriptor, and the loop condition uses the
            // same mark, so one terminal can finish while the other is still read. The real
            // descriptor stays in outMaster or errMaster for the close at the end.
            fds[k].fd = -1;
          }
        }
      }
      int status = 0;
      // A stream still open here means the loop gave up before the sender closed it. Without the
      // kill, waitpid could block forever on a hung sender.
      if (fds[0].fd >= 0 || fds[1].fd >= 0) kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // Death by a signal, including the kill above, becomes -1, which matches none of the exit
      // statuses the tests expect.
      run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      // posix_spawn returns the error number instead of setting errno, so the message is built
      // from its result.
      ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    }
    // The masters are closed only after the output is read and the child reaped; closing one
    // earlier would hang up the terminal under a running sender.
    close(outMaster);
    close(errMaster);
    return run;
  }
};

// The plainest send, compared down to the last byte. No user is given, so accName goes out empty,
// and the line end after the password on standard input must not enter the digest.
TEST_F(Cli, SendsTheFiveLineFormAndPrintsTheReplyLine) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "13800000000", "--message", "你好",
                        "--password-stdin"},
                       "secret\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "错误代码：0\n");
  EXPECT_EQ(run.Err, "");

  // accPwd is the MD5 of "secret" in upper-case hex, and the message is percent-encoded UTF-8: 你
  // is E4 BD A0, 好 is E5 A5 BD. The last field has no equals sign and the body ends in "&"; both
  // belong to the expected form.
  const std::string body =
      "accName=&accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69&content=%E4%BD%A0%E5%A5%BD"
      "&aimcodes=13800000000&dataTypestring&";
  const auto requests = gw.Requests();
  // This must stop the test on failure, because requests[0] below would be out of range on an
  // empty list.
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole request fixes the order and spelling of the headers as well as their
  // values. Content-Length is computed from the expected body, so the two cannot drift apart when
  // the body is edited.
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

// The first run takes everything but the message from the settings; the second gives each of those
// values as an option and must use none from the file.
TEST_F(Cli, SettingsFillWhatTheOptionsLeaveOut) {
  TFakeGateway gw;
  // The quotes around the password keep its outer spaces, so the digest below is that of " secret
  // ", not of "secret". With the GBK code page, 张三 becomes D5 C5 C8 FD.
  WriteSettings("[gateway]\naddress = " + gw.HostPort() +
                "\ncodepage = GBK\n[start]\nuser = 张三\npassword = \" secret \"\n"
                "tel = 13900000000\n");
  // The single LF in the message must reach the gateway as CR LF, which shows as %0D%0A in the
  // body.
  const TRun fromFile = Run({"--message", "a\nb"});
  EXPECT_EQ(fromFile.Status, 0) << fromFile.Err;
  EXPECT_EQ(fromFile.Out, "错误代码：OK\n");
  EXPECT_EQ(OnlyBody(gw),
            "accName=%D5%C5%C8%FD&accPwd=320BB1D43EC042096A83DBAC6DC9294A"
            "&content=a%0D%0Ab&aimcodes=13900000000&dataTypestring&");

  // The settings still name the first gateway, so a request arriving at this one proves that the
  // option won. It also leaves each gateway with one request, as OnlyBody requires.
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
  // The first input line is the password and loses only its CR LF. The rest is the message: its
  // blank lines at the start and end are dropped, the LF between the two lines becomes CR LF, and
  // spaces are encoded as "+".
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--password-stdin",
                        "--message-file", "-"},
                       " secret \r\n\nline 1\nline 2\n\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(OnlyBody(gw),
            "accName=&accPwd=320BB1D43EC042096A83DBAC6DC9294A"  // spaces kept
            "&content=line+1%0D%0Aline+2&aimcodes=1&dataTypestring&");
}

// The rows add one source at a time, so each shows which source beats the one before: the locale,
// then the settings, then the option. A null accName marks the row in which the sender must
// refuse.
TEST_F(Cli, CodePageComesFromOptionSettingsOrLocale) {
  struct {
    const char* name;
    std::string settings;
    std::vector<std::string> extra;
    const char* lcAll;
    const char* accName;
  } rows[] = {
      {"UTF-8 locale", "", {}, "C.UTF-8", "accName=%E5%BC%A0"},
      // A "?" in its place would send another name: nothing is sent.
      {"C locale lacks it", "", {}, "C", nullptr},
      {"settings before locale", "[gateway]\ncodepage = CP936\n", {}, "C", "accName=%D5%C5"},
      {"option before settings", "[gateway]\ncodepage = CP936\n", {"--codepage", "UTF-8"}, "C",
       "accName=%E5%BC%A0"},
  };
  for (const auto& row : rows) {
    TFakeGateway gw;
    // Written for each row, even when empty, so that a code page set by the previous row does not
    // carry over into this one.
    WriteSettings(row.settings);
    std::vector<std::string> args = {"--gateway", gw.HostPort(), "--user", "张", "--tel", "1",
                                     "--message", "m"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const TRun run = Run(args, "", row.lcAll);
    if (!row.accName) {
      EXPECT_EQ(run.Status, 2) << row.name;
      // ANSI_X3.4-1968 is the name glibc gives the character set of the C locale, plain ASCII,
      // which has no 张.
      EXPECT_EQ(run.Err, "tarvik-sms-send: the account name holds a character that the code page ANSI_X3.4-1968 "
                         "lacks, so it cannot reach the gateway as it is; nothing sent (the codepage setting, or "
                         "--codepage, names the code page the gateway expects)\n")
          << row.name;
      EXPECT_TRUE(gw.Requests().empty()) << row.name;
      continue;
    }
    EXPECT_EQ(run.Status, 0) << row.name << ": " << run.Err;
    // Only the first field depends on the row, so the body is cut at its first "&" before the
    // comparison.
    EXPECT_EQ(OnlyBody(gw).substr(0, OnlyBody(gw).find('&')), row.accName) << row.name;
  }
}

// A password from the settings file under the C locale (as under cron):
// one "?" for its "ä" would send a wrong digest without a word.  Refused,
// the field named, its value not; the batch the same, before its journal
// is made, and a record whose recipients the code page lacks is invalid.
TEST_F(Cli, CredentialsTheCodePageLacksAreRefusedNotChanged) {
  TFakeGateway gw;
  WriteSettings("[start]\npassword = pässword\n");
  const TRun single = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"}, "", "C");
  EXPECT_EQ(single.Status, 2);
  EXPECT_TRUE(single.Err.starts_with("tarvik-sms-send: the password holds a character that the code page "
                                     "ANSI_X3.4-1968 lacks"))
      << single.Err;
  // Error output often ends up in logs or in cron mail, so the password itself must not be quoted
  // there.
  EXPECT_EQ(single.Err.find("pässword"), std::string::npos);

  const fs::path csv = dir_ / "b.csv";
  std::ofstream(csv) << "tel,message\n1,hi\n";
  const TRun batch = Run({"--gateway", gw.HostPort(), "--batch", csv.string(), "--quiet"}, "", "C");
  EXPECT_EQ(batch.Status, 2);
  EXPECT_TRUE(batch.Err.starts_with("tarvik-sms-send: the password holds a character")) << batch.Err;
  // The journal takes the name of the batch file with ".journal" added. Its absence shows that the
  // refusal came before the batch left any trace on disk.
  EXPECT_FALSE(fs::exists(dir_ / "b.csv.journal"));

  WriteSettings("[start]\npassword = secret\n");
  std::ofstream(csv, std::ios::trunc) << "tel,message\n1,hi\n李,hi\n";
  const TRun records = Run({"--gateway", gw.HostPort(), "--batch", csv.string(), "--codepage", "ISO-8859-1", "--quiet"});
  EXPECT_EQ(records.Status, 2);
  EXPECT_NE(records.Err.find("line 3: the recipients hold a character that the code page ISO-8859-1 lacks"),
            std::string::npos)
      << records.Err;
  // Checked once at the end, this covers all three runs above, since they share the gateway.
  EXPECT_TRUE(gw.Requests().empty());
}

TEST_F(Cli, TypedTextIsTakenInTheLocalesCharset) {
  TFakeGateway gw;
  WriteSettings("[start]\ntel = 李\n");  // the settings file stays UTF-8
  // The arguments are raw GBK bytes, as a terminal in that locale would pass them: D5 C5 is 张 and
  // C4 E3 BA C3 is 你好. A sender that took them for UTF-8 would reject or garble them.
  const TRun run = Run({"--gateway", gw.HostPort(), "--user", "\xD5\xC5", "--message", "\xC4\xE3\xBA\xC3"},
                       "", "zh_CN.GBK");
  EXPECT_EQ(run.Status, 0) << run.Err;
  // 张 in GBK, the locale's code page, on the wire; 你好 as UTF-8; 李 from the file in GBK.
  EXPECT_EQ(OnlyBody(gw),
            "accName=%D5%C5&accPwd=D41D8CD98F00B204E9800998ECF8427E&content=%E4%BD%A0%E5%A5%BD"
            "&aimcodes=%C0%EE&dataTypestring&");

  // FF cannot start a character in GBK, so the message has to be refused rather than passed on
  // with a substitute.
  const TRun bad = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "\xFF"}, "", "zh_CN.GBK");
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("the message is not valid GBK"), std::string::npos) << bad.Err;
}

TEST_F(Cli, FailuresOfTheExchange) {
  {
    SCOPED_TRACE("refused: nothing reached the gateway");
    // With no listener on the port the connection is refused, which gets its own status, 3: unlike
    // status 1, it tells the caller that nothing was sent and that trying again cannot deliver a
    // message twice.
    const int port = tarvik::fixture::PickClosedPort();
    const TRun run = Run({"--gateway", "127.0.0.1:" + std::to_string(port), "--tel", "1",
                          "--message", "m"});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Out, "");
    // One line that names the gateway.
    EXPECT_EQ(run.Err, "tarvik-sms-send: 127.0.0.1:" + std::to_string(port) +
                           ": Socket Error # 10061 Connection refused.\n");
  }
  {
    SCOPED_TRACE("error status");
    TFakeGateway gw;
    gw.Enqueue(TScript::Reply(
        "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail"));
    const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    // Only the status line is reported; the body "fail" appears on neither stream.
    EXPECT_EQ(run.Err, "tarvik-sms-send: " + gw.HostPort() + ": HTTP/1.0 500 Internal Server Error\n");
    EXPECT_EQ(gw.Requests().size(), 1u);  // never retried
  }
  {
    SCOPED_TRACE("closed without a reply: the request may have arrived");
    // An empty script makes the gateway close the connection without answering.
    TFakeGateway gw(TScript{});
    const TRun run = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "tarvik-sms-send: " + gw.HostPort() + ": Connection Closed Gracefully.\n");
    // A single connection shows that the sender did not try again. The gateway may already have
    // acted on the request, and a second one could send the message twice.
    EXPECT_EQ(gw.Connections(), 1u);
  }
}

// Without a configured success reply, even "1" counts as sent. With "0" configured, "1" gives
// status 4, while "0" followed by CR LF still matches " 0 " because surrounding white space is
// ignored on both sides.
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
    // The length is taken from the row's reply, so that the padding in the third row is delivered
    // as part of the body.
    gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: " +
                              std::to_string(row.reply.size()) + "\r\n\r\n" + row.reply));
    std::vector<std::string> args = {"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, row.status) << run.Err;
    EXPECT_EQ(run.Out.rfind("错误代码：", 0), 0u) << run.Out;  // the line is printed either way
  }

  // The same rule with the value from the settings file: the reply "2" is not the configured "0",
  // so the status is 4 without any option.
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
  // Each row holds one mistake and a fragment the error text must contain, enough to show that the
  // right check fired without fixing the full wording. In "recipient tested first" both values are
  // empty, and the message has to name the recipient.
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
      {"unbracketed IPv6 gateway", {"--gateway", "::1", "--tel", "1", "--message", "m"}, "", "in brackets"},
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
  // Counting connections is stricter than counting requests: none of the rows may even have opened
  // a socket to the gateway.
  EXPECT_EQ(gw.Connections(), 0u);
}

TEST_F(Cli, UnreadableInputEndsInAMessageAndExitTwo) {
  TFakeGateway gw;
  const std::string g = gw.HostPort();
  const std::string file = (dir_ / "message.txt").string();
  std::ofstream(file) << "m";
  const std::string dir = dir_.string();
  const std::string p = "tarvik-sms-send: ";
  // The full error text is compared here, since the point is that the system's reason is passed
  // on. /proc/self/mem can be opened, but reading it at offset 0 fails with an input/output error,
  // so it exercises a failing read rather than a failing open.
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string redirect;  // standard input for /bin/sh, empty: a pipe
    std::string err;
  } rows[] = {
      {"directory", {"--message-file", dir}, "",
       p + "cannot read the message file '" + dir + "': Is a directory\n"},
      {"read fails", {"--message-file", "/proc/self/mem"}, "",
       p + "cannot read the message file '/proc/self/mem': Input/output error\n"},
      {"file as a folder", {"--message-file", file + "/x"}, "",
       p + "cannot read the message file '" + file + "/x': Not a directory\n"},
      {"standard input a directory", {"--message-file", "-"}, "<" + dir,
       p + "cannot read standard input: Is a directory\n"},
      {"standard input closed", {"--message-file", "-"}, "<&-",
       p + "cannot read standard input: Bad file descriptor\n"},
      {"password from a directory", {"--password-stdin", "--message", "m"}, "<" + dir,
       p + "--password-stdin: cannot read standard input: Is a directory\n"},
      {"settings read fails", {"--config", "/proc/self/mem", "--message", "m"}, "",
       p + "/proc/self/mem: Input/output error\n"},
      {"settings a directory", {"--config", dir, "--message", "m"}, "", p + dir + ": is a directory\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"--gateway", g, "--tel", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The shell opens (or closes) standard input, then becomes the sender.
    const TRun run = row.redirect.empty() ? Run(args) : RunRedirected(row.redirect, args);
    EXPECT_EQ(run.Status, 2) << row.name;
    EXPECT_EQ(run.Out, "") << row.name;
    EXPECT_EQ(run.Err, row.err) << row.name;
  }

  // A file of mode 000.  Root reads any file, so as root the sender runs as
  // nobody (setpriv, util-linux), which may pass through the test's folder.
  chmod(file.c_str(), 0);
  std::vector<std::string> args = {TARVIK_SMS_SEND, "--gateway", g, "--tel", "1", "--message-file", file};
  const bool root = geteuid() == 0;
  if (root) {
    // Mode 0711 lets another user pass through the folder to a known name without listing it.
    // Without it the folder could stop the sender before the file's own mode came into play.
    chmod(dir_.c_str(), 0711);
    // Put in front of the sender's path, so setpriv drops the ids and groups and then executes the
    // rest of the list as its command.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // As root without setpriv this part is skipped: the sender would read the file despite its mode,
  // and the expected error could not occur.
  if (!root || access("/usr/bin/setpriv", X_OK) == 0) {
    std::vector<std::string> env = Environment("C.UTF-8");
    TChildProcess child(args, &env);
    const TChildProcess::TResult run = child.Communicate("");
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, p + "cannot read the message file '" + file + "': Permission denied\n");
  }
  EXPECT_EQ(gw.Connections(), 0u);
}

// Control characters of a reply: escaped where they go to a terminal,
// as they are into a pipe.
TEST_F(Cli, RepliesReachATerminalWithTheirControlsEscaped) {
  // The reply mixes a sequence that sets a window title, one that clears the screen, a lone CR, a
  // CR LF, a tab, U+009B (C2 9B in UTF-8) and DEL.
  const std::string reply = "0\x1b]0;owned\x07\x1b[2J\rX\r\n\tend\xc2\x9b\x7f";
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n";
  const std::string escaped = "0\\x1b]0;owned\\x07\\x1b[2J\\x0dX\r\n\tend\\u009b\\x7f";

  TFakeGateway gw;
  gw.Enqueue(TScript::Reply(head + reply));
  // The control run: through a pipe the reply must arrive unchanged, so that programs reading the
  // output get the gateway's exact bytes.
  const TRun piped = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
  EXPECT_EQ(piped.Status, 0) << piped.Err;
  EXPECT_EQ(piped.Out, "错误代码：" + reply + "\n");

  gw.Enqueue(TScript::Reply(head + reply));
  const TRun shown = RunOnTerminals({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m", "--trace"});
  EXPECT_EQ(shown.Status, 0) << shown.Err;
  EXPECT_EQ(shown.Out, "错误代码：" + escaped + "\n");
  // The trace splits lines at LF and drops the CR before it.
  EXPECT_NE(shown.Err.find("\n< 0\\x1b]0;owned\\x07\\x1b[2J\\x0dX\n< \tend\\u009b\\x7f\n"),
            std::string::npos) << shown.Err;
  // No raw ESC may slip through anywhere in the trace, not just in the lines matched above.
  EXPECT_EQ(shown.Err.find('\x1b'), std::string::npos) << shown.Err;

  // A status line in an error message is the gateway's text too.
  gw.Enqueue(TScript::Reply("HTTP/1.0 500 \x1b[31mRed\r\n\r\n"));
  const TRun failed = RunOnTerminals({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
  EXPECT_EQ(failed.Status, 1);
  EXPECT_EQ(failed.Err, "tarvik-sms-send: " + gw.HostPort() + ": HTTP/1.0 500 \\x1b[31mRed\n");

  // A batch's result lines escape C0 and DEL anyway; a terminal gets C1 too.
  const std::string batch = (dir_ / "b.csv").string();
  std::ofstream(batch) << "tel\n1\n";
  gw.Enqueue(TScript::Reply(head + reply));
  const TRun batchRun = RunOnTerminals({"--gateway", gw.HostPort(), "--batch", batch, "--message", "m", "--quiet"});
  EXPECT_EQ(batchRun.Status, 0) << batchRun.Err;
  // Here CR, LF and tab are escaped as well, unlike in the single send: the result is one line
  // with tabs between its fields, and a raw one from the reply would break that layout.
  EXPECT_EQ(batchRun.Out, "2\t1\tsent\t错误代码：0\\x1b]0;owned\\x07\\x1b[2J\\rX\\r\\n\\tend\\u009b\\x7f\n");

  // In a GBK locale the escaping comes before the conversion: 聸 is C2 9B
  // in GBK, the same bytes as U+009B in UTF-8, and stays as it is.
  const std::string gbkReply = "聸\x1b\xc2\x9b";
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(gbkReply.size()) +
                            "\r\n\r\n" + gbkReply));
  const TRun gbk = RunOnTerminals({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"}, "zh_CN.GBK");
  EXPECT_EQ(gbk.Status, 0) << gbk.Err;
  EXPECT_EQ(gbk.Out, "\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA"  // 错误代码：
                     "\xC2\x9B\\x1b\\u009b\n");
}

TEST_F(Cli, SettingsProblemsAreToldOnStandardError) {
  TFakeGateway gw;
  // Mode 0644 lets other users read the password. That earns a warning with the remedy, but the
  // message is still sent and the status stays 0.
  WriteSettings("[start]\npassword = secret\ntel = 1\n", 0644);
  const TRun readable = Run({"--gateway", gw.HostPort(), "--message", "m"});
  EXPECT_EQ(readable.Status, 0) << readable.Err;
  EXPECT_NE(readable.Err.find("warning: "), std::string::npos) << readable.Err;
  EXPECT_NE(readable.Err.find("chmod 600"), std::string::npos) << readable.Err;

  // The closing quote is missing on the second line, and the error must point there with the file
  // name and line number.
  WriteSettings("[start]\npassword = \"open\n");
  const TRun malformed = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
  EXPECT_EQ(malformed.Status, 2);
  EXPECT_NE(malformed.Err.find("tarvik-sms.conf:2:"), std::string::npos) << malformed.Err;
  // The one connection belongs to the first run; the malformed file stopped the second before it
  // reached the gateway.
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
  // Lines sent start with "> " and lines received with "< ". The password digest is masked like
  // the cookie, because it is the value the gateway accepts as the password.
  for (const char* shown : {"> POST /sdk/send HTTP/1.0\n", "> accName=&accPwd=********&content=m",
                            "< HTTP/1.0 200 OK\n", "< Set-Cookie: ********\n", "< 0\n"})
    EXPECT_NE(run.Err.find(shown), std::string::npos) << shown << " in:\n" << run.Err;
  // The first digits of the digest of "secret" and the cookie's value must not turn up anywhere in
  // the output, whichever line might carry them.
  for (const char* hidden : {"5EBE2294", "s3cr3t"})
    EXPECT_EQ(run.Err.find(hidden), std::string::npos) << hidden << " in:\n" << run.Err;
  EXPECT_LT(run.Err.find("> POST"), run.Err.find("< HTTP"));

  // A failed exchange is when a trace is needed most, so both sides must still be printed when the
  // status is 1.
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
  // The short option must print the very same text as the long one.
  EXPECT_EQ(Run({"-h"}).Out, help.Out);

  const TRun version = Run({"--version"});
  EXPECT_EQ(version.Status, 0);
  // TARVIK_VERSION is joined to its neighbours at compile time, so it has to be defined as a
  // string literal.
  EXPECT_EQ(version.Out, "tarvik-sms-send " TARVIK_VERSION "\n");
}

}  // namespace
