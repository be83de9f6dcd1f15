// SPDX-License-Identifier: Apache-2.0
// --password-stdin at a terminal: "Password: " on standard error, the
// typed password not echoed, and the terminal's echo back afterwards, also
// when a signal ends the sender while it waits for the password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

bool Echoes(int tty) {
  termios t{};
  return tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Reads what `fd` has until `done` says enough or 10 s pass.
template <typename TDone>
void ReadUntil(int fd, std::string& into, TDone done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(into) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// The sender with standard input on a terminal (the slave of a pty the
// test keeps), standard error on a pipe.
class PasswordPrompt : public tarvik::fixture::SenderProcessTest {
 protected:
  void Start(std::vector<std::string> args) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(Echoes(slave_));
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    errRead_ = err[0];
    args.insert(args.begin(), TARVIK_SMS_SEND);
    std::vector<std::string> env = Environment();
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave_, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    ReadUntil(errRead_, err_, [](const std::string& s) { return s.find("Password: ") != std::string::npos; });
    ASSERT_EQ(err_, "Password: ");
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : {master_, slave_, errRead_})
      if (fd >= 0) close(fd);
    SenderProcessTest::TearDown();
  }

  int master_ = -1, slave_ = -1, errRead_ = -1;
  pid_t pid_ = -1;
  std::string err_;
};

TEST_F(PasswordPrompt, IsAskedForNotShownAndSent) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0"));
  Start({"--gateway", gw.HostPort(), "--user", "demo", "--tel", "138", "--message", "hi", "--password-stdin"});
  EXPECT_FALSE(Echoes(slave_)) << "echo is on while the password is typed";
  ASSERT_EQ(write(master_, "s3cret\n", 7), 7);
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ReadUntil(errRead_, err_, [](const std::string&) { return false; });
  EXPECT_EQ(err_, "Password: \n");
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
    kill(pid_, sig);
    const int status = Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(Echoes(slave_)) << "the signal left the terminal without echo";
    for (int* fd : {&master_, &slave_, &errRead_}) {
      close(*fd);
      *fd = -1;
    }
    err_.clear();
  }
}

}  // namespace
