// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send's --connect-timeout and --max-time as a process: each
// limit's message and exit status against a gateway that never answers;
// and its reply limits against one that answers too much.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/pending_listener.h"

namespace {

using tarvik::fixture::RunSender;
using tarvik::fixture::SenderEnvironment;
using tarvik::fixture::TSenderRun;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TLimitPeer;
using tarvik::fixture::TPendingListener;
using tarvik::fixture::TScript;

struct TLimitCase {
  const char* Name;
  enum { FullQueue, Script } Peer;
  TScript Reply;
  std::vector<std::string> Options;
  const char* Message;  // the line after "tarvik-sms-send: HOST:PORT: "
  int Status;
  const char* Settings = nullptr;  // a settings file's text, given with --config
};

class SenderLimits : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(SenderLimits, FailWithTheirMessageAndStatus) {
  const TLimitCase& c = GetParam();
  const TLimitPeer peer = c.Peer == TLimitCase::FullQueue ? TLimitPeer(TPendingListener::TQueue::Full)
                                                          : TLimitPeer(c.Reply);
  const std::string hostPort = peer.HostPort();
  // No settings file: the options say everything.
  std::vector<std::string> args = {"--gateway", hostPort, "--tel", "13800000000", "--message", "hello"};
  args.insert(args.end(), c.Options.begin(), c.Options.end());
  std::string config;
  if (c.Settings) {
    config = (std::filesystem::temp_directory_path() / ("tarvik-limits-" + std::to_string(getpid()) + ".conf")).string();
    std::ofstream(config) << c.Settings;
    args.insert(args.end(), {"--config", config});
  }
  const TSenderRun result = RunSender(args, SenderEnvironment("/nonexistent", "/nonexistent"));
  EXPECT_EQ(result.Status, c.Status) << result.Err;
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err, "tarvik-sms-send: " + hostPort + ": " + std::string(c.Message) + "\n");
  if (!config.empty()) std::filesystem::remove(config);
}

std::string HeaderLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, SenderLimits,
    ::testing::Values(
        // One line, and the limit that ran out named with its length.
        TLimitCase{"ConnectTimeoutOnUnansweredSyn", TLimitCase::FullQueue, {}, {"--connect-timeout", "0.2"},
                   "Socket Error # 10060 Connection timed out. (--connect-timeout 0.2 s)", 3},
        TLimitCase{"MaxTimeOnUnansweredSyn", TLimitCase::FullQueue, {}, {"--max-time", "0.2"},
                   "Socket Error # 10060 Connection timed out. (--max-time 0.2 s)", 3},
        TLimitCase{"ConnectTimeoutFromTheSettings", TLimitCase::FullQueue, {}, {},
                   "Socket Error # 10060 Connection timed out. (--connect-timeout 0.25 s)", 3,
                   "[gateway]\nconnect_timeout = 0.25\nmax_time = 9\n"},
        TLimitCase{"MaxTimeOnSilentGateway", TLimitCase::Script, TScript().KeepOpen(5000),
                   {"--connect-timeout", "5", "--max-time", "0.2"}, "Read Timeout (--max-time 0.2 s)", 1},
        TLimitCase{"MaxTimeOnStalledBody", TLimitCase::Script,
                   TScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123").KeepOpen(5000),
                   {"--max-time", "0.2"}, "Read Timeout (--max-time 0.2 s)", 1},
        // Nothing of a reply too large is shown, and the gateway had the request.
        TLimitCase{"BodyOverMaxReplyBytes", TLimitCase::Script,
                   TScript::Reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n0\x1b]0;x"), {}, "Reply too large", 1,
                   "[gateway]\nmax_reply_bytes = 4\n"},
        TLimitCase{"HeaderLinesOverLimit", TLimitCase::Script,
                   TScript::Reply("HTTP/1.0 200 OK\r\n" + HeaderLines(257) + "Content-Length: 1\r\n\r\n0"), {},
                   "Reply too large", 1}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
