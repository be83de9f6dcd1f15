// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send against replies whose framing is broken, as a process,
// over plain HTTP and https: a reply cut short is not the gateway's
// answer.  The single send fails with exit status 1 and says how much
// arrived; in batch mode the record is uncertain, so that neither
// --resend-rejected nor the success test can take a part for the whole.
// A chunk extension is no fault: it is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"

namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;
using tarvik::fixture::TSenderRun;
using tarvik::fixture::TTlsGateway;

const std::string kOk = "HTTP/1.0 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

struct TOddReply {
  const char* Name;
  std::string Reply;
  bool CutTls;            // ended without close_notify on https (plain: a FIN either way)
  int Status;             // of the single send, with --success-reply 0
  std::string Err;        // its standard error
  std::string Out;        // its standard output
  std::string Outcome;    // the batch record's outcome and text, tab-separated
  std::string ErrOverTls = "";  // Err on https, where it differs
};

std::vector<TOddReply> OddReplies() {
  const std::string oneOfTen = "tarvik-sms-send: Reply cut short: 1 of 10 bytes arrived\n";
  const std::string notHex = "Reply cut short: 1 bytes arrived, then a chunk size that is not a hexadecimal number";
  return {
      {"ContentLengthShortfall", kOk + "Content-Length: 10\r\n\r\n0", false, 1, oneOfTen, "",
       "uncertain\tReply cut short: 1 of 10 bytes arrived"},
      {"ContentLengthShortfallCutTls", kOk + "Content-Length: 10\r\n\r\n0", true, 1, oneOfTen, "",
       "uncertain\tReply cut short: 1 of 10 bytes arrived",
       "tarvik-sms-send: Reply cut short: 1 of 10 bytes arrived (the TLS stream ended without close_notify)\n"},
      {"ChunkSizeNotHex", kChunked + "1\r\n0\r\nzz\r\n\r\n", false, 1, "tarvik-sms-send: " + notHex + "\n", "",
       "uncertain\t" + notHex},
      {"ChunkExtension", kChunked + "1;ext=1\r\n0\r\n0\r\n\r\n", false, 0, "", "错误代码：0\n", "sent\t错误代码：0"},
  };
}

class OddReply : public tarvik::fixture::SenderProcessTest,
                 public ::testing::WithParamInterface<std::tuple<TOddReply, bool>> {
 protected:
  const TOddReply& Row() const { return std::get<0>(GetParam()); }
  bool Tls() const { return std::get<1>(GetParam()); }

  std::unique_ptr<TFakeGateway> Gateway() const {
    TScript script;
    script.Send(Row().Reply);
    if (Row().CutTls) {
      script.CloseWithoutNotify();
    } else {
      script.Close();
    }
    if (Tls()) return std::make_unique<TTlsGateway>(script);
    return std::make_unique<TFakeGateway>(script);
  }

  std::vector<std::string> Options(const TFakeGateway& gw) const {
    std::vector<std::string> options = {"--gateway", gw.Url("/"), "--success-reply", "0"};
    if (Tls()) options.insert(options.end(), {"--cacert", TTlsGateway::CaFile()});
    return options;
  }
};

TEST_P(OddReply, SingleSend) {
  const std::unique_ptr<TFakeGateway> gw = Gateway();
  std::vector<std::string> args = {"--tel", "13800000000", "--message", "hello"};
  const std::vector<std::string> options = Options(*gw);
  args.insert(args.end(), options.begin(), options.end());
  const TSenderRun run = Run(args);
  EXPECT_EQ(run.Status, Row().Status) << run.Err;
  // A failure's line names the gateway after the program.
  std::string err = Tls() && !Row().ErrOverTls.empty() ? Row().ErrOverTls : Row().Err;
  constexpr std::string_view kProgram = "tarvik-sms-send: ";
  if (!err.empty()) err.insert(kProgram.size(), gw->HostPort() + ": ");
  EXPECT_EQ(run.Err, err);
  EXPECT_EQ(run.Out, Row().Out);
}

// The record's outcome stays on a rerun that resends the rejected: it was
// never taken for a rejection.
TEST_P(OddReply, BatchRecord) {
  const std::unique_ptr<TFakeGateway> gw = Gateway();
  const fs::path csv = dir_ / "b.csv";
  std::ofstream(csv) << "tel,message\n13800000000,hello\n";
  std::vector<std::string> args = {"--batch", csv.string()};
  const std::vector<std::string> options = Options(*gw);
  args.insert(args.end(), options.begin(), options.end());
  const TSenderRun run = Run(args);
  const bool sent = Row().Outcome.starts_with("sent");
  EXPECT_EQ(run.Status, sent ? 0 : 1) << run.Err;
  EXPECT_EQ(run.Out, "2\t13800000000\t" + Row().Outcome + (Tls() && Row().CutTls && !sent
                                                                  ? " (the TLS stream ended without close_notify)"
                                                                  : "") + "\n");
  args.push_back("--resend-rejected");
  const TSenderRun again = Run(args);
  EXPECT_EQ(again.Status, sent ? 0 : 1) << again.Err;
  EXPECT_EQ(gw->Connections(), 1u) << "sent a second time";
}

INSTANTIATE_TEST_SUITE_P(Replies, OddReply, ::testing::Combine(::testing::ValuesIn(OddReplies()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "Https" : "Http");
                         });

}  // namespace
