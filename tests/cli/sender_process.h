// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send (TARVIK_SMS_SEND) run as a process by the tests: its
// environment, one run with pipes, and a test fixture that gives each test
// a fresh HOME and XDG_CONFIG_HOME, so that a developer's own settings
// never leak in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fixtures/child_process.h"

namespace tarvik::fixture {

using TSenderRun = TChildProcess::TResult;

// HOME, XDG_CONFIG_HOME and LC_ALL as given; PATH and the sanitizers'
// options passed on from the test's own environment.
inline std::vector<std::string> SenderEnvironment(const std::string& home, const std::string& xdgConfigHome,
                                                  const std::string& lcAll = "C.UTF-8") {
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + xdgConfigHome, "LC_ALL=" + lcAll};
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  return env;
}

// Runs the sender with `args` in `env`, `input` on its standard input, to
// its exit.
inline TSenderRun RunSender(std::vector<std::string> args, const std::vector<std::string>& env,
                            const std::string& input = "") {
  args.insert(args.begin(), TARVIK_SMS_SEND);
  TChildProcess child(std::move(args), &env);
  EXPECT_TRUE(child.Started()) << TARVIK_SMS_SEND;
  return child.Communicate(input);
}

// A fixture with a fresh folder (dir_) holding home/ and xdg/, removed
// after the test.
class SenderProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-sender-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "xdg");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> Environment(const std::string& lcAll = "C.UTF-8") const {
    return SenderEnvironment((dir_ / "home").string(), (dir_ / "xdg").string(), lcAll);
  }

  TSenderRun Run(std::vector<std::string> args, const std::string& input = "",
                 const std::string& lcAll = "C.UTF-8") {
    return RunSender(std::move(args), Environment(lcAll), input);
  }

  // The sender with its standard streams first redirected by the shell
  // (`redirect`, as "<&-" or ">/dev/full"), standard input otherwise empty.
  TSenderRun RunRedirected(const std::string& redirect, std::vector<std::string> args) {
    const std::vector<std::string> env = Environment();
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, TARVIK_SMS_SEND});
    TChildProcess child(std::move(args), &env);
    return child.Communicate("");
  }

  // A file in dir_ holding `bytes`; its path.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.string();
  }
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

}  // namespace tarvik::fixture
