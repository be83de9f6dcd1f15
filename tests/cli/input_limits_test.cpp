// SPDX-License-Identifier: Apache-2.0
// Endless or unsuitable input ends tarvik-sms-send with a message and exit
// status 2 before anything is sent, never by taking all memory or by
// waiting forever: /dev/zero as the message, the password line, the batch
// or standard input; a FIFO as the settings file or the CA file.  And a
// limit raised beyond the memory there is ends in "out of memory", exit 1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/batch_input.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/sanitizer.h"


namespace {

using tarvik::fixture::TChildProcess;
using tarvik::fixture::TSenderRun;

// Nothing listens there: a sender that got as far as connecting would exit 3.
constexpr const char* kNowhere = "127.0.0.1:1";

struct TInputCase {
  const char* Name;
  std::vector<std::string> Args;  // "{fifo}" stands for a FIFO made for the case
  const char* Redirect;           // standard input, for the shell
  const char* Settings;           // a settings file's text, or nullptr
  const char* Error;              // the line after "tarvik-sms-send: "
};

class SenderInput : public tarvik::fixture::SenderProcessTest,
                    public ::testing::WithParamInterface<TInputCase> {};

TEST_P(SenderInput, IsRefusedBeforeAnythingIsSent) {
  const TInputCase& c = GetParam();
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = {"--gateway", kNowhere, "--user", "demo"};
  for (std::string arg : c.Args) {
    if (arg == "{fifo}") arg = fifo;
    args.push_back(arg);
  }
  if (c.Settings) {
    std::ofstream(dir_ / "limits.conf") << c.Settings;
    args.insert(args.end(), {"--config", (dir_ / "limits.conf").string()});
  }
  const TSenderRun run = RunRedirected(c.Redirect, args);
  std::string want = std::string("tarvik-sms-send: ") + c.Error + "\n";
  for (std::size_t at; (at = want.find("{fifo}")) != std::string::npos;) want.replace(at, 6, fifo);
  EXPECT_EQ(run.Err, want);
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Out, "");
}

constexpr const char* kMessageLimit = "max_message_bytes under [limits] in the settings raises the limit";

INSTANTIATE_TEST_SUITE_P(
    Cli, SenderInput,
    testing::Values(
        TInputCase{"MessageFileWithoutEnd",
                   {"--tel", "138", "--message-file", "/dev/zero"}, "</dev/null", nullptr,
                   "the message file '/dev/zero' is larger than 16 MiB; "
                   "max_message_bytes under [limits] in the settings raises the limit"},
        TInputCase{"MessageOnStandardInputWithoutEnd",
                   {"--tel", "138", "--message-file", "-"}, "</dev/zero", nullptr,
                   "standard input is larger than 16 MiB; "
                   "max_message_bytes under [limits] in the settings raises the limit"},
        TInputCase{"MessageOverARaisedLimitStillCounts",
                   {"--tel", "138", "--message-file", "/dev/zero"}, "</dev/null", "[limits]\nmax_message_bytes = 1000\n",
                   "the message file '/dev/zero' is larger than 1000 bytes; "
                   "max_message_bytes under [limits] in the settings raises the limit"},
        TInputCase{"PasswordLineWithoutEnd",
                   {"--tel", "138", "--message", "hi", "--password-stdin"}, "</dev/zero", nullptr,
                   "--password-stdin: the first line of standard input is longer than 4 KiB"},
        TInputCase{"BatchWithoutEnd",
                   {"--batch", "/dev/zero", "--journal", "{fifo}.journal", "--message", "hi"}, "</dev/null", nullptr,
                   "the batch file '/dev/zero' has a line longer than 16448 KiB; "
                   "max_batch_bytes and max_message_bytes under [limits] in the settings raise the limits"},
        TInputCase{"BatchOnStandardInputWithoutEnd",
                   {"--batch", "-", "--journal", "{fifo}.journal", "--message", "hi"}, "</dev/zero", nullptr,
                   "standard input has a line longer than 16448 KiB; "
                   "max_batch_bytes and max_message_bytes under [limits] in the settings raise the limits"},
        TInputCase{"SettingsFileIsAFifo",
                   {"--tel", "138", "--message", "hi", "--config", "{fifo}"}, "</dev/null", nullptr,
                   "{fifo}: is not a regular file"},
        TInputCase{"CaFileIsAFifo",
                   {"--tel", "138", "--message", "hi", "--cacert", "{fifo}"}, "</dev/null", nullptr,
                   "TLS: cannot use the CA file \"{fifo}\": it is not a regular file"}),
    [](const testing::TestParamInfo<TInputCase>& info) { return std::string(info.param.Name); });

// A limit raised past the memory the sender may have: the allocation that
// fails is reported, not an abort.
class SenderMemory : public tarvik::fixture::SenderProcessTest {};

TEST_F(SenderMemory, OutOfMemoryIsReportedWithExitStatus1) {
#ifdef TARVIK_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address space limit";
#else
  std::ofstream(dir_ / "big.conf") << "[limits]\nmax_message_bytes = 1000000000000\n";
  const std::vector<std::string> env = Environment();
  TChildProcess child({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", TARVIK_SMS_SEND, "--gateway",
                       kNowhere, "--config", (dir_ / "big.conf").string(), "--tel", "138", "--message-file",
                       "/dev/zero"},
                      &env);
  const TSenderRun run = child.Communicate("");
  EXPECT_EQ(run.Err, "tarvik-sms-send: out of memory\n");
  EXPECT_EQ(run.Status, 1);
#endif
}

TEST(BatchLimits, AFieldOverTheMessageLimitMakesTheBatchUnreadable) {
  const std::string csv = "tel,message\n138,\"" + std::string(101, 'x') + "\"\n";
  try {
    tarvik::cli::ReadBatch(csv, std::nullopt, 100);
    FAIL() << "a field over the limit was taken";
  } catch (const tarvik::cli::EBatchError& e) {
    EXPECT_STREQ(e.what(), "line 2: a field longer than 100 bytes");
  }
  // A filled template over the limit makes its record invalid, the others stand.
  const tarvik::cli::TBatch batch =
      tarvik::cli::ReadBatch("tel,name\n138,ab\n139,abcdefgh\n", std::string("{name}{name}{name}"), 20);
  const std::vector<tarvik::cli::TBatchRecord>& records = batch.Records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Problem, "");
  EXPECT_EQ(records[1].Problem, "the message is longer than 20 bytes (max_message_bytes under [limits] in the settings)");
}

}  // namespace
