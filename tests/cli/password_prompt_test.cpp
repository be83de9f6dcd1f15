// SPDX-License-Identifier: Apache-2.0
// --password-stdin at a terminal: "Password: " on standard error, the
// typed password not echoed, and the terminal's echo back afterwards, also
// when a signal ends the sender while it waits for the password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

using tarvik::fixture::TChildProcess;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

bool Echoes(int tty) {
  termios t{};
  return tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// The sender with standard input on a terminal (the slave of a pty the
// test keeps), standard output and error on pipes.
class PasswordPrompt : public tarvik::fixture::SenderProcessTest {
 protected:
  void SetUp() override {
    SenderProcessTest::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(Echoes(slave_));
  }
  void TearDown() override {
    child_.reset();
    for (int fd : {master_, slave_})
      if (fd >= 0) close(fd);
    SenderProcessTest::TearDown();
  }
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), TARVIK_SMS_SEND);
    const std::vector<std::string> env = Environment();
    child_ = std::make_unique<TChildProcess>(std::move(args), &env, slave_);
    ASSERT_TRUE(child_->Started());
    ASSERT_EQ(child_->ReadUntil(2, "Password: "), "Password: ");
  }

  int master_ = -1, slave_ = -1;
  std::unique_ptr<TChildProcess> child_;
};

TEST_F(PasswordPrompt, IsAskedForNotShownAndSent) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  Start({"--gateway", gw.HostPort(), "--user", "demo", "--tel", "138", "--message", "hi", "--password-stdin"});
  EXPECT_FALSE(Echoes(slave_)) << "echo is on while the password is typed";
  ASSERT_EQ(write(master_, "s3cret\n", 7), 7);
  const TChildProcess::TResult run = child_->Communicate("");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "\n") << "after the prompt, the line end that was not echoed";
  // Nothing typed came back on the terminal.
  std::string shown;
  const int flags = fcntl(master_, F_GETFL);
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  char buffer[256];
  for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_TRUE(Echoes(slave_)) << "echo stays off after the send";

  std::string digest = Md5HexOfText("s3cret");
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_NE(gw.Requests()[0].find("accPwd=" + digest + "&"), std::string::npos);
}

TEST_F(PasswordPrompt, EchoComesBackWhenASignalEndsTheWait) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Start({"--gateway", "127.0.0.1:1", "--tel", "138", "--message", "hi", "--password-stdin"});
    EXPECT_FALSE(Echoes(slave_));
    kill(child_->Pid(), sig);
    EXPECT_EQ(child_->Wait(), 128 + sig);
    EXPECT_TRUE(Echoes(slave_)) << "the signal left the terminal without echo";
  }
}

}  // namespace
