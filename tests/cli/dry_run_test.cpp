// SPDX-License-Identifier: Apache-2.0
// A bulk send known before it costs anything, run as a process against the
// scripted loopback gateway: --dry-run's plan with each message's segments
// and no connection at all, duplicates refused with their line numbers,
// the summary's segment figures and the report's segments column, and what
// a journal of an older version of the batch file says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/cli/sender_process.h"
#include "tests/fixtures/fake_gateway.h"

namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;
using TRun = tarvik::fixture::TSenderRun;

constexpr const char* kOk = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";
constexpr const char* kNine = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n9";

// The batch mode example of the README.
constexpr const char* kCustomers =
    "tel,name,code\n"
    "13800000000,王伟,381920\n"
    "\"13900000000,13700000000\",李娜,552013\n";
constexpr const char* kTemplate = "{name}，您好，您的验证码是{code}。";

class DryRun : public tarvik::fixture::SenderProcessTest {
 protected:
  // No connection reached the gateway, not even one still in its queue.
  static void ExpectNoConnection(const TFakeGateway& gw) {
    EXPECT_FALSE(gw.WaitForConnections(1, std::chrono::milliseconds(200)));
    EXPECT_EQ(gw.Connections(), 0u);
  }
};

TEST_F(DryRun, ShowsTheReadmeBatchWithSegmentsAndConnectsNowhere) {
  TFakeGateway gw;
  const std::string csv = WriteFile("customers.csv", kCustomers);
  const std::string report = (dir_ / "report.csv").string();
  const TRun run = Run({"--gateway", gw.HostPort(), "--user", "demo", "--password-stdin", "--batch", csv,
                        "--message", kTemplate, "--parallel", "8", "--success-reply", "0", "--report", report,
                        "--dry-run"},
                       "secret\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "2\t13800000000\tsend\t19\tUCS-2\t1\t王伟，您好，您的验证码是381920。\n"
            "3\t13900000000,13700000000\tsend\t19\tUCS-2\t1\t李娜，您好，您的验证码是552013。\n");
  EXPECT_EQ(run.Err, "tarvik-sms-send: dry run: 2 to send (2 records); 2 SMS segments, the largest message 1 (line 2); "
                     "nothing sent, and the gateway http://" + gw.HostPort() + "/sdk/send was not contacted\n");
  ExpectNoConnection(gw);
  // Nothing written: no journal, no report.
  EXPECT_FALSE(fs::exists(csv + ".journal"));
  EXPECT_FALSE(fs::exists(report));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The plan counts each message as it goes out (trimmed, CR LF), escapes it
// as the report does, and names the largest; invalid records are shown
// with their problem, and a real run's refusal is the dry run's exit 2.
TEST_F(DryRun, CountsTheMessageAsItGoesOutAndSaysWhatARealRunWouldRefuse) {
  TFakeGateway gw;
  const std::string csv = WriteFile("b.csv", "tel,message\n"
                                             "1, hi\n"
                                             "2,\"" + std::string(160, 'a') + "\n\"\n"     // trimmed: 160, one segment
                                             "3,\"" + std::string(79, 'a') + "\n" + std::string(80, 'a') + "\"\n"  // 161 once widened
                                             "4,\"tab\there\"\n"
                                             " ,nobody\n");
  const TRun refused = Run({"--gateway", gw.HostPort(), "--batch", csv, "--dry-run"});
  EXPECT_EQ(refused.Status, 2) << refused.Err;
  EXPECT_EQ(refused.Out,
            "2\t1\tsend\t2\tGSM-7\t1\thi\n"
            "3\t2\tsend\t160\tGSM-7\t1\t" + std::string(160, 'a') + "\n"
            "5\t3\tsend\t161\tGSM-7\t2\t" + std::string(79, 'a') + "\\r\\n" + std::string(80, 'a') + "\n"
            "7\t4\tsend\t8\tUCS-2\t1\ttab\\there\n"
            "8\t \tinvalid\t-\t-\t-\tthe recipient is empty\n");
  EXPECT_EQ(refused.Err,
            "tarvik-sms-send: " + csv + ": line 8: the recipient is empty\n"
            "tarvik-sms-send: dry run: 4 to send (5 records, 1 invalid); 5 SMS segments, the largest message 2 "
            "(line 5); nothing sent, and the gateway http://" + gw.HostPort() + "/sdk/send was not contacted\n"
            "tarvik-sms-send: dry run: a real run would send nothing: " + csv +
                ": 1 record is invalid (--skip-invalid sends the others)\n");

  const TRun skipped = Run({"--gateway", gw.HostPort(), "--batch", csv, "--dry-run", "--skip-invalid", "--quiet"});
  EXPECT_EQ(skipped.Status, 0) << skipped.Err;
  EXPECT_EQ(skipped.Out, refused.Out);
  EXPECT_EQ(skipped.Err, "");
  ExpectNoConnection(gw);
  EXPECT_FALSE(fs::exists(csv + ".journal"));
}

TEST_F(DryRun, DuplicatesAreRefusedWithTheirLinesUnlessAllowed) {
  TFakeGateway gw;
  gw.SetDefault(TScript::Reply(kOk));
  const std::string csv = WriteFile("b.csv", "tel,message\n"
                                             "138,hello\n"
                                             "139,hello\n"
                                             " 138 ,\"hello\n\"\n"  // the same recipients and text, as sent
                                             "139,hello again\n"
                                             "139,hello\n"
                                             "138,hello\n");
  const std::string lines =
      "tarvik-sms-send: " + csv + ": lines 2, 4 and 8: the same message to the same recipients (138)\n"
      "tarvik-sms-send: " + csv + ": lines 3 and 7: the same message to the same recipients (139)\n";
  const std::string refusal = csv + ": 3 messages would reach their recipients again";

  const TRun refused = Run({"--gateway", gw.HostPort(), "--batch", csv});
  EXPECT_EQ(refused.Status, 2) << refused.Err;
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(refused.Err, lines + "tarvik-sms-send: " + refusal + "; nothing sent (--allow-duplicates sends them all)\n");
  ExpectNoConnection(gw);
  EXPECT_FALSE(fs::exists(csv + ".journal"));

  const TRun dry = Run({"--gateway", gw.HostPort(), "--batch", csv, "--dry-run"});
  EXPECT_EQ(dry.Status, 2) << dry.Err;
  EXPECT_EQ(dry.Out.substr(0, dry.Out.find('\n') + 1), "2\t138\tsend\t5\tGSM-7\t1\thello\n");
  EXPECT_EQ(dry.Err.substr(0, lines.size()), lines);
  EXPECT_NE(dry.Err.find("\ntarvik-sms-send: dry run: a real run would send nothing: " + refusal +
                         " (--allow-duplicates sends them all)\n"),
            std::string::npos)
      << dry.Err;

  const TRun allowedDry = Run({"--gateway", gw.HostPort(), "--batch", csv, "--dry-run", "--allow-duplicates"});
  EXPECT_EQ(allowedDry.Status, 0) << allowedDry.Err;
  EXPECT_EQ(allowedDry.Err.substr(0, lines.size()), lines);  // still listed
  ExpectNoConnection(gw);

  const TRun sent = Run({"--gateway", gw.HostPort(), "--batch", csv, "--allow-duplicates", "--quiet"});
  EXPECT_EQ(sent.Status, 0) << sent.Err;
  EXPECT_EQ(sent.Err, "");
  EXPECT_EQ(gw.Connections(), 6u);
}

// The summary counts the segments of the messages sent (per message, not
// per recipient) and names the largest; the report gives each record's.
TEST_F(DryRun, SummaryAndReportCarryTheSegments) {
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply(kOk));
  gw.Enqueue(TScript::Reply(kOk));
  gw.Enqueue(TScript::Reply(kNine));  // rejected: its segments are not among those sent
  gw.Enqueue(TScript::Reply(kOk));
  std::string han;
  for (int i = 0; i < 71; ++i) han += "中";
  const std::string csv = WriteFile("b.csv", "tel,message\n"
                                             "\"1,2,3\",a\n" +
                                             ("4," + std::string(161, 'b') + "\n") +  // 2 segments
                                             ("5," + std::string(400, 'c') + "\n") +  // 3, rejected
                                             ("6," + han + "\n"));                    // 2, UCS-2
  const std::string report = (dir_ / "r.csv").string();
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0", "--report", report});
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_NE(run.Err.find("tarvik-sms-send: 3 sent, 1 rejected, 0 not sent, 0 uncertain (4 records); 5 SMS segments, "
                         "the largest message 2 (line 3)\n"),
            std::string::npos)
      << run.Err;
  EXPECT_EQ(ReadFile(report),
            "line,tel,outcome,reply,segments\r\n"
            "2,\"1,2,3\",sent,错误代码：0,1\r\n"
            "3,4,sent,错误代码：0,2\r\n"
            "4,5,rejected,错误代码：9,3\r\n"
            "5,6,sent,错误代码：0,2\r\n");
  // Every record answered: the journal is complete.
  EXPECT_NE(run.Err.find("every record of the batch is settled"), std::string::npos) << run.Err;

  // The rerun's dry run shows what the journal settled and sends nothing.
  const std::string journal = ReadFile(csv + ".journal");
  const TRun dry = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0", "--dry-run"});
  EXPECT_EQ(dry.Status, 0) << dry.Err;
  EXPECT_EQ(dry.Out.substr(0, dry.Out.find('\n') + 1), "2\t1,2,3\tsent\t1\tGSM-7\t1\ta\n");
  EXPECT_NE(dry.Out.find("\n4\t5\trejected\t400\tGSM-7\t3\t"), std::string::npos) << dry.Out;
  EXPECT_NE(dry.Err.find("dry run: 0 to send (4 records, 4 settled by earlier runs); nothing sent"), std::string::npos)
      << dry.Err;
  EXPECT_NE(dry.Err.find("every record of the batch is settled"), std::string::npos) << dry.Err;
  EXPECT_EQ(ReadFile(csv + ".journal"), journal);
  const TRun resend = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0", "--dry-run",
                           "--resend-rejected", "--quiet"});
  EXPECT_NE(resend.Out.find("\n4\t5\tsend\t400\tGSM-7\t3\t"), std::string::npos) << resend.Out;
  EXPECT_EQ(gw.Connections(), 4u);
}

// A changed batch file against its old journal: which file, when, what was
// sent, and the two ways forward; --journal NEW is one of them.
TEST_F(DryRun, AnOldJournalSaysWhoseItIsAndTheWaysForward) {
  TFakeGateway gw;
  gw.SetDefault(TScript::Reply(kOk));
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  ASSERT_EQ(Run({"--gateway", gw.HostPort(), "--batch", csv}).Status, 0);
  WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n");  // edited after the run
  const std::string journal = csv + ".journal";
  const std::string before = ReadFile(journal);

  const std::vector<std::vector<std::string>> commands = {
      {"--gateway", gw.HostPort(), "--batch", csv},
      {"--gateway", gw.HostPort(), "--batch", csv, "--dry-run"},
  };
  for (const auto& command : commands) {
    const TRun refused = Run(command);
    EXPECT_EQ(refused.Status, 2) << refused.Err;
    EXPECT_EQ(refused.Out, "");
    for (const std::string& says :
         {"tarvik-sms-send: the journal '" + journal + "' belongs to another batch",
          "It was written for '" + csv + "' as it was then (20 bytes, MD5 ",
          std::string("), and last written 20"), std::string("Of its 2 records, 2 sent, 0 not sent and 0 uncertain."),
          std::string("(--journal NEW)"), "remove '" + journal + "' and run again"})
      EXPECT_NE(refused.Err.find(says), std::string::npos) << says << "\n" << refused.Err;
  }
  EXPECT_EQ(ReadFile(journal), before);
  EXPECT_EQ(gw.Connections(), 2u);

  const std::string fresh = (dir_ / "b2.journal").string();
  const TRun again = Run({"--gateway", gw.HostPort(), "--batch", csv, "--journal", fresh, "--quiet"});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_EQ(gw.Connections(), 5u);
}

TEST_F(DryRun, ASingleSendShowsWhatWouldGoAndConnectsNowhere) {
  TFakeGateway gw;
  const TRun run = Run({"--gateway", gw.HostPort(), "--tel", " 13800000000 ", "--message", "hi\nthere\n", "--dry-run"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "13800000000\t9\tGSM-7\t1\thi\\r\\nthere\n");
  EXPECT_EQ(run.Err, "tarvik-sms-send: dry run: nothing sent, and the gateway http://" + gw.HostPort() +
                         "/sdk/send was not contacted\n");
  const TRun empty = Run({"--gateway", gw.HostPort(), "--tel", "1", "--message", " ", "--dry-run"});
  EXPECT_EQ(empty.Status, 2) << empty.Err;
  EXPECT_NE(empty.Err.find("the message is empty"), std::string::npos) << empty.Err;
  ExpectNoConnection(gw);
}

}  // namespace
