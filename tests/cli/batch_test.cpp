// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send --batch run as a process against the scripted loopback
// gateway: the report, the exit statuses, reruns on the journal, signals,
// a kill -9 at many points, and the sender's output faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/journal.h"
#include "tests/cli/sender_process.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/fake_gateway.h"
#include "tests/fixtures/tls_gateway.h"

namespace {

namespace fs = std::filesystem;
using tarvik::fixture::TChildProcess;
using tarvik::fixture::TFakeGateway;
using tarvik::fixture::TScript;

// A complete reply whose body is the single byte "0", which runs with --success-reply 0 count as
// accepted. Gateways given no script answer "OK" instead, so the reply text in an expected report
// also tells which of the two was served.
constexpr const char* kOk = "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n0";

// Content-Length is the body's size in bytes, not characters: ReplyOf("成功") announces 6, because
// each of the two characters takes three bytes in UTF-8. The body may therefore hold control
// characters or a CR LF without ending the reply early.
std::string ReplyOf(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using TRun = tarvik::fixture::TSenderRun;

// Most tests call Run, which hands back the exit status and both outputs once the sender has
// ended. A test that must act while the sender is still running drives a TChildProcess itself or
// goes through RunUntilSignal.
class Batch : public tarvik::fixture::SenderProcessTest {
 protected:
  // Runs the sender with `args` until `gw` has had `connections`
  // connections, then sends it `signal`; how it ended.
  TChildProcess::TResult RunUntilSignal(const std::vector<std::string>& args, TFakeGateway& gw,
                                        std::size_t connections, int signal) {
    const std::vector<std::string> env = Environment();
    std::vector<std::string> argv = {TARVIK_SMS_SEND};
    argv.insert(argv.end(), args.begin(), args.end());
    TChildProcess child(argv, &env);
    child.Write("");
    // A non-fatal check, because googletest's ASSERT macros need a function that returns void.
    // When the wait times out the signal is sent all the same and the child is still collected
    // below. The count covers the gateway's whole life, so a caller that reuses a gateway passes
    // its earlier connections plus the new ones.
    EXPECT_TRUE(gw.WaitForConnections(connections, std::chrono::seconds(10)));
    kill(child.Pid(), signal);
    return child.Communicate("");
  }
};

// The content= value of each request body, decoded enough for the tests'
// plain ASCII messages ('+' for space, %2D for '-').
std::vector<std::string> Contents(const TFakeGateway& gw) {
  // The values keep the order in which the gateway lists its requests, which under --parallel need
  // not be the file's order. A request without a content parameter, such as an empty one from a
  // connection that was cut, adds nothing, so the result can be shorter than the number of
  // connections.
  std::vector<std::string> contents;
  for (const std::string& request : gw.Requests()) {
    const std::size_t at = request.find("&content=");
    if (at == std::string::npos) continue;
    // The search starts one past the parameter's own '&'. When no other parameter follows, `end`
    // is npos and the length below stays far larger than the rest of the string, so substr takes
    // everything up to the end.
    const std::size_t end = request.find('&', at + 1);
    const std::string encoded = request.substr(at + 9, end - at - 9);
    std::string value;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Near the end compare sees fewer than three characters and reports a difference, so a cut
      // escape is copied as it stands. On a match, i += 2 and the loop's own step pass the three
      // characters of "%2D". Other escapes stay encoded, which is why expected values contain %7B
      // or %09.
      if (encoded.compare(i, 3, "%2D") == 0) {
        value += '-';
        i += 2;
      } else {
        value += encoded[i] == '+' ? ' ' : encoded[i];
      }
    }
    contents.push_back(value);
  }
  return contents;
}

// One run through the whole path: parsing, template, parallel sends, both forms of the report, the
// summary and the default journal. Three exchanges may end in any sequence, yet the report must
// follow the file.
TEST_F(Batch, SendsEachRecordAndReportsInFileOrder) {
  TFakeGateway gw;
  gw.SetDefault(TScript::Reply(kOk));
  const std::string csv = WriteFile("b.csv",
                                    "\xEF\xBB\xBFtel,name\n"
                                    "13800000001,Ann\n"
                                    "\"13800000002,13800000003\",\"Bob\tB\"\n"
                                    "\n"
                                    "13800000004,Cy\n");
  const std::string report = (dir_ / "report.csv").string();
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv, "--message", "Hi {name} {{x}}",
                        "--parallel", "3", "--report", report});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "2\t13800000001\tsent\t错误代码：0\n"
            "3\t13800000002,13800000003\tsent\t错误代码：0\n"
            "5\t13800000004\tsent\t错误代码：0\n");
  EXPECT_EQ(run.Err, "tarvik-sms-send: 3 sent, 0 not sent, 0 uncertain (3 records); 3 SMS segments, the largest "
                     "message 1 (line 2)\n"
                     "tarvik-sms-send: every record of the batch is settled: a rerun with the journal '" + csv +
                         ".journal' sends nothing, and an edited batch file needs a fresh journal (remove this one, "
                         "or give --journal NEW)\n");
  // The CSV file ends its lines with CR LF, adds a segments column that standard output lacks, and
  // quotes the recipient field that contains a comma, so that the field stays one column.
  EXPECT_EQ(ReadFile(report),
            "line,tel,outcome,reply,segments\r\n"
            "2,13800000001,sent,错误代码：0,1\r\n"
            "3,\"13800000002,13800000003\",sent,错误代码：0,1\r\n"
            "5,13800000004,sent,错误代码：0,1\r\n");
  // Compared as a multiset because the arrival order of parallel requests is not fixed, while a
  // message sent twice would still show. In the template {name} is replaced and {{x}} stands for
  // the literal {x}, seen here as %7Bx%7D.
  std::multiset<std::string> contents;
  for (const std::string& c : Contents(gw)) contents.insert(c);
  EXPECT_EQ(contents, (std::multiset<std::string>{"Hi Ann %7Bx%7D", "Hi Bob%09B %7Bx%7D", "Hi Cy %7Bx%7D"}));
  // The ten digits are the common beginning of the first recipient in each record, so one search
  // serves all three requests.
  for (const std::string& request : gw.Requests())
    EXPECT_NE(request.find("&aimcodes=1380000000"), std::string::npos) << request;
  EXPECT_TRUE(fs::exists(csv + ".journal"));
}

TEST_F(Batch, MessageColumnFromStandardInputAfterThePassword) {
  TFakeGateway gw;
  const std::string journal = (dir_ / "j").string();
  const TRun run = Run({"--gateway", gw.HostPort(), "--password-stdin", "--batch", "-", "--journal",
                        journal, "--quiet"},
                       "secret\nmessage,tel\n\"two\nlines\",1\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");  // --quiet: no summary
  EXPECT_EQ(run.Out, "2\t1\tsent\t错误代码：OK\n");
  ASSERT_EQ(gw.Requests().size(), 1u);
  // The single LF inside the quoted message reaches the gateway as %0D%0A: a lone line feed is
  // widened to CR LF before it is sent.
  EXPECT_NE(gw.Requests()[0].find("accPwd=5EBE2294ECD0E0F08EAB7690D2A6EE69&content=two%0D%0Alines&aimcodes=1&"),
            std::string::npos)
      << gw.Requests()[0];
}

TEST_F(Batch, InvalidRecordsStopTheBatchUnlessSkipped) {
  TFakeGateway gw;
  const std::string csv = WriteFile("b.csv", "tel,message\n1,hi\n ,hi\n2,\"\"\n3,hi\n");
  const TRun refused = Run({"--gateway", gw.HostPort(), "--batch", csv});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Out, "");
  EXPECT_NE(refused.Err.find("line 3: the recipient is empty"), std::string::npos) << refused.Err;
  EXPECT_NE(refused.Err.find("line 4: the message is empty"), std::string::npos) << refused.Err;
  EXPECT_NE(refused.Err.find("nothing sent"), std::string::npos) << refused.Err;
  EXPECT_EQ(gw.Connections(), 0u);
  // The refused run must leave no journal, so that the next run begins as the first one for this
  // batch.
  EXPECT_FALSE(fs::exists(csv + ".journal"));

  const TRun skipped = Run({"--gateway", gw.HostPort(), "--batch", csv, "--skip-invalid"});
  EXPECT_EQ(skipped.Status, 0) << skipped.Err;
  EXPECT_EQ(skipped.Out,
            "2\t1\tsent\t错误代码：OK\n"
            "3\t \tinvalid\tthe recipient is empty\n"
            "4\t2\tinvalid\tthe message is empty\n"
            "5\t3\tsent\t错误代码：OK\n");
  EXPECT_NE(skipped.Err.find("2 invalid skipped"), std::string::npos) << skipped.Err;
  EXPECT_EQ(gw.Connections(), 2u);
}

// Each row is a command line that must end with status 2, print nothing on standard output and
// name its cause on standard error. `says` is only a fragment of that message, so the rest of the
// wording may change without touching the table.
TEST_F(Batch, BadUsageSendsNothing) {
  TFakeGateway gw;
  const std::string g = gw.HostPort();
  const std::string csv = WriteFile("b.csv", "tel,name\n1,a\n");
  const std::string withMessage = WriteFile("m.csv", "tel,message\n1,a\n");
  // The bytes D5 C5 are one character in GBK but malformed as UTF-8: D5 calls for a continuation
  // byte in 80..BF, and C5 lies above that range. The same file is refused in the table and
  // accepted below once its charset is given.
  const std::string gbk = WriteFile("gbk.csv", "tel,name\n1,\xD5\xC5\n");
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"stdin without a journal", {"--gateway", g, "--batch", "-", "--message", "m"}, "--journal"},
      {"unknown column", {"--gateway", g, "--batch", csv, "--message", "{nope}"}, "{nope}"},
      {"no text", {"--gateway", g, "--batch", csv}, "--message"},
      {"text twice", {"--gateway", g, "--batch", withMessage, "--message", "m"}, "one or the other"},
      {"--tel beside a batch", {"--gateway", g, "--batch", csv, "--message", "m", "--tel", "1"}, "--tel"},
      {"batch option alone", {"--gateway", g, "--tel", "1", "--message", "m", "--journal", "j"}, "only with --batch"},
      {"parallel 0", {"--gateway", g, "--batch", csv, "--message", "m", "--parallel", "0"}, "--parallel"},
      {"rate not a number", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "fast"}, "--rate"},
      {"rate 0", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "0"}, "--rate"},
      {"rate negative", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "-1"}, "--rate"},
      {"rate inf", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "inf"}, "--rate"},
      {"rate nan", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "nan"}, "--rate"},
      {"rate above 1e9", {"--gateway", g, "--batch", csv, "--message", "m", "--rate", "2e9"}, "--rate"},
      {"missing batch file", {"--gateway", g, "--batch", (dir_ / "none.csv").string(), "--message", "m"}, "none.csv"},
      {"unknown charset", {"--gateway", g, "--batch", csv, "--message", "m", "--batch-charset", "NOPE"}, "NOPE"},
      {"not UTF-8", {"--gateway", g, "--batch", gbk, "--message", "{name}"}, "line 2: not valid UTF-8"},
  };
  for (const auto& row : rows) {
    const TRun run = Run(row.args);
    EXPECT_EQ(run.Status, 2) << row.name << ": " << run.Err;
    EXPECT_EQ(run.Out, "") << row.name;
    EXPECT_NE(run.Err.find(row.says), std::string::npos) << row.name << ": " << run.Err;
  }
  // The gateway's count is cumulative, so this one check after the loop covers every row.
  EXPECT_EQ(gw.Connections(), 0u);

  // The counterpart of the last row: with the charset named, D5 C5 becomes U+5F20, whose UTF-8
  // form is E5 BC A0, and that is what the request carries.
  const TRun converted = Run({"--gateway", g, "--batch", gbk, "--message", "{name}", "--batch-charset", "GBK"});
  EXPECT_EQ(converted.Status, 0) << converted.Err;
  ASSERT_EQ(gw.Requests().size(), 1u);
  EXPECT_NE(gw.Requests()[0].find("content=%E5%BC%A0&"), std::string::npos) << gw.Requests()[0];
}

// The table fixes how mixed outcomes share one exit status: 0 when all were accepted, 4 for a
// rejection, 3 when nothing reached the gateway, and 1 once a record is uncertain, whichever
// record that is. The runs use no --parallel, so the first script answers the first record.
TEST_F(Batch, ExitStatusSaysHowTheBatchEnded) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  struct {
    const char* name;
    std::vector<TScript> scripts;  // empty: the port refuses
    int status;
    const char* outcomes;
  } rows[] = {
      {"all accepted", {TScript::Reply(kOk), TScript::Reply(kOk)}, 0, "sent sent"},
      {"one rejected", {TScript::Reply(kOk), TScript::Reply(ReplyOf("9"))}, 4, "sent rejected"},
      {"none reached the gateway", {}, 3, "not-sent not-sent"},
      {"one uncertain", {TScript::Reply(kOk), TScript()}, 1, "sent uncertain"},
      {"error status", {TScript::Reply("HTTP/1.0 500 Oops\r\n\r\n"), TScript::Reply(kOk)}, 1, "uncertain sent"},
  };
  for (const auto& row : rows) {
    // The rows share one batch file, so a journal left by the row before would settle its records
    // and this row would send nothing.
    fs::remove(csv + ".journal");
    std::string gateway;
    // A new gateway for each row keeps unused scripts and counts from reaching the next one. It
    // stays empty for the row without scripts, whose sends go to a closed port.
    std::optional<TFakeGateway> gw;
    if (row.scripts.empty()) {
      gateway = "127.0.0.1:" + std::to_string(tarvik::fixture::PickClosedPort());
    } else {
      gw.emplace();
      for (const TScript& s : row.scripts) gw->Enqueue(s);
      gateway = gw->HostPort();
    }
    // Without --success-reply any answer counts as sent, so the reply "9" would not be a
    // rejection.
    const TRun run = Run({"--gateway", gateway, "--batch", csv, "--success-reply", "0"});
    EXPECT_EQ(run.Status, row.status) << row.name << ": " << run.Err;
    std::istringstream lines(run.Out);
    std::string outcomes;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string field;
      // Each call overwrites `field`, so after three of them it holds the third column, the
      // outcome. For a first line "2, 1, sent" split at tabs, that is "sent".
      for (int i = 0; i < 3; ++i) std::getline(fields, field, '\t');
      outcomes += (outcomes.empty() ? "" : " ") + field;
    }
    EXPECT_EQ(outcomes, row.outcomes) << row.name << ":\n" << run.Out;
  }
}

// One batch is taken through six runs on the same journal, each relying on what the previous one
// recorded, so the steps cannot be reordered. The growing connection count shows which runs sent
// something: 3 after the first answered run, still 3 after the rerun, 5 after the resend.
TEST_F(Batch, RerunSendsOnlyWhatTheJournalDoesNotSettle) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n");
  {
    SCOPED_TRACE("gateway down: nothing reached it, all sent on the rerun");
    const std::string closed = "127.0.0.1:" + std::to_string(tarvik::fixture::PickClosedPort());
    EXPECT_EQ(Run({"--gateway", closed, "--batch", csv}).Status, 3);
  }
  TFakeGateway gw;
  // The scripts are meant for records a, b and c in that order, one outcome each. That all three
  // are sent at all shows that the failed run before left them open in the journal.
  gw.Enqueue(TScript::Reply(kOk));
  gw.Enqueue(TScript());  // b: closed without a reply: uncertain
  gw.Enqueue(TScript::Reply(ReplyOf("9")));  // c: rejected
  const TRun first = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0"});
  // With one record uncertain and another rejected the status is 1, not 4: the uncertain one takes
  // precedence.
  EXPECT_EQ(first.Status, 1) << first.Err;
  EXPECT_EQ(gw.Connections(), 3u);

  const TRun again = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0"});
  EXPECT_EQ(again.Status, 1) << again.Err;
  EXPECT_EQ(gw.Connections(), 3u);  // nothing sent twice
  // These lines come from the journal alone, replies and error text included, because this run
  // makes no connection. A settled record is reported again rather than left out.
  EXPECT_EQ(again.Out,
            "2\t1\tsent\t错误代码：0\n"
            "3\t2\tuncertain\tConnection Closed Gracefully.\n"
            "4\t3\trejected\t错误代码：9\n");
  EXPECT_NE(again.Err.find("--resend-uncertain"), std::string::npos) << again.Err;
  EXPECT_NE(again.Err.find("3 settled by earlier runs"), std::string::npos) << again.Err;

  gw.SetDefault(TScript::Reply(kOk));
  // The two options reopen b and c only; a, already accepted, is not sent a third way round, as
  // the list of contents below shows.
  const TRun resent = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0",
                           "--resend-uncertain", "--resend-rejected"});
  EXPECT_EQ(resent.Status, 0) << resent.Err;
  EXPECT_EQ(Contents(gw), (std::vector<std::string>{"a", "b", "c", "b", "c"}));

  const TRun done = Run({"--gateway", gw.HostPort(), "--batch", csv, "--success-reply", "0"});
  EXPECT_EQ(done.Status, 0) << done.Err;
  EXPECT_EQ(gw.Connections(), 5u);

  // The path and the length stay the same and one letter differs, so the refusal shows that the
  // journal is tied to the batch's content and not to its file name.
  WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,d\n");
  const TRun changed = Run({"--gateway", gw.HostPort(), "--batch", csv});
  EXPECT_EQ(changed.Status, 2);
  EXPECT_NE(changed.Err.find("belongs to another batch"), std::string::npos) << changed.Err;
  EXPECT_EQ(gw.Connections(), 5u);
}

TEST_F(Batch, ALargeBatchIsKnownByItsBytesAsTheyWereRead) {
  // A batch of a megabyte and more is digested while its records are
  // checked, from its text: the BOM dropped from that text counts too.
  TFakeGateway gw;
  gw.SetDefault(TScript::Reply(kOk));
  // Both variants are written to the same big.csv, so each gets a journal named after the mark's
  // length, big0.journal or big3.journal. With a shared one, the second variant would be refused
  // as another batch.
  for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(bom.empty() ? "no BOM" : "a BOM");
    // One record to send; one long message with no recipient, skipped.
    std::string bytes = bom + "tel,message\n1,a\n,\"" + std::string(std::size_t{1} << 20, 'x') + "\"\n";
    const std::string csv = WriteFile("big.csv", bytes);
    const std::string journal = (dir_ / ("big" + std::to_string(bom.size()) + ".journal")).string();
    const std::vector<std::string> args = {"--gateway", gw.HostPort(), "--batch", csv, "--skip-invalid",
                                           "--journal", journal};
    const std::size_t before = gw.Connections();
    const TRun first = Run(args);
    EXPECT_EQ(first.Status, 0) << first.Err;
    EXPECT_EQ(gw.Connections(), before + 1);
    std::optional<tarvik::cli::TJournalScan> scan;
    // PeekJournal throws when the journal belongs to another batch, so passing the identity of the
    // exact bytes written, mark included, already tests the match. It returns nothing for a
    // journal that does not exist, which the next check rules out.
    EXPECT_NO_THROW(scan = tarvik::cli::PeekJournal(journal, tarvik::cli::IdentifyBatch(bytes)));
    ASSERT_TRUE(scan && scan->Batch);
    EXPECT_EQ(*scan->Batch, tarvik::cli::IdentifyBatch(bytes));

    const TRun again = Run(args);
    EXPECT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(gw.Connections(), before + 1);  // known: nothing sent again

    // The text ends in an x, a quote and a newline, so size - 3 is the last x. That byte lies in
    // the record that is skipped, and the length does not change; the run must still be refused,
    // because the identity covers the whole file.
    bytes[bytes.size() - 3] = 'y';
    WriteFile("big.csv", bytes);
    const TRun changed = Run(args);
    EXPECT_EQ(changed.Status, 2);
    EXPECT_NE(changed.Err.find("belongs to another batch"), std::string::npos) << changed.Err;
    EXPECT_EQ(gw.Connections(), before + 1);
  }
}

// The gateway answers 400 ms after a connection, so a signal sent as soon as the connection is
// seen falls inside the first exchange. That exchange must be allowed to finish and be reported as
// sent, while the records behind it are never started.
TEST_F(Batch, SignalStopsStartingAndLetsTheRunningOneFinish) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n4,d\n");
  TFakeGateway gw(TScript().Sleep(400).Send(kOk));
  for (const int signal : {SIGTERM, SIGINT}) {
    fs::remove(csv + ".journal");
    const std::size_t before = gw.Connections();
    const TChildProcess::TResult stopped =
        RunUntilSignal({"--gateway", gw.HostPort(), "--batch", csv}, gw, before + 1, signal);
    // 143 for SIGTERM and 130 for SIGINT. The status alone could also describe a process killed
    // outright; the complete report below shows that the sender wound up its run itself.
    EXPECT_EQ(stopped.Status, 128 + signal) << stopped.Err;
    EXPECT_EQ(stopped.Out,
              "2\t1\tsent\t错误代码：0\n"
              "3\t2\tnot-sent\tnot started: the run was stopped\n"
              "4\t3\tnot-sent\tnot started: the run was stopped\n"
              "5\t4\tnot-sent\tnot started: the run was stopped\n");
    EXPECT_NE(stopped.Err.find("1 sent, 3 not sent"), std::string::npos) << stopped.Err;
    EXPECT_EQ(gw.Connections(), before + 1);

    // A quick reply for the rerun, which sends just the three records that were not started: one
    // connection before and three now make before + 4. The slow script is put back afterwards for
    // the next signal.
    gw.SetDefault(TScript::Reply(kOk));
    const TRun rest = Run({"--gateway", gw.HostPort(), "--batch", csv});
    EXPECT_EQ(rest.Status, 0) << rest.Err;
    EXPECT_EQ(gw.Connections(), before + 4);
    gw.SetDefault(TScript().Sleep(400).Send(kOk));
  }
}

TEST_F(Batch, SecondSignalAbortsTheRunningExchanges) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n");
  TFakeGateway gw(TScript().KeepOpen(10000));  // never answers
  const std::vector<std::string> env = Environment();
  TChildProcess child({TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--batch", csv}, &env);
  child.Write("");
  ASSERT_TRUE(gw.WaitForConnections(1, std::chrono::seconds(10)));
  const auto start = std::chrono::steady_clock::now();
  kill(child.Pid(), SIGINT);
  // Two pending signals of the same number merge into one, so the pause gives the sender time to
  // receive the first before the second is raised.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(child.Pid(), SIGINT);
  const TChildProcess::TResult aborted = child.Communicate("");
  // The gateway holds the connection for 10 s, so ending in under 5 s means that the exchange was
  // broken off and not merely waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(aborted.Status, 130) << aborted.Err;
  EXPECT_EQ(aborted.Out,
            "2\t1\tuncertain\tSend cancelled: the gateway may already have the message\n"
            "3\t2\tnot-sent\tnot started: the run was stopped\n"
            "4\t3\tnot-sent\tnot started: the run was stopped\n");

  // The journal has them as uncertain: a rerun leaves them alone.
  gw.SetDefault(TScript::Reply(kOk));
  const TRun rest = Run({"--gateway", gw.HostPort(), "--batch", csv});
  // Status 1 because the aborted record is still uncertain. The three connections are the aborted
  // one and the two records that had never been started.
  EXPECT_EQ(rest.Status, 1) << rest.Err;
  EXPECT_EQ(gw.Connections(), 3u);
}

// Killed at any instant and run again, the batch reaches the gateway once
// per record, apart from the records that a rerun lists as uncertain
// (those reached it at most once).
TEST_F(Batch, KilledAnywhereARerunNeverSendsTwiceNorSkips) {
  // Record i stands on line i + 2 and sends "m-" followed by i, so a line of the report and a
  // request at the gateway can be matched by number.
  std::string csv = "tel,id\n";
  constexpr int kRecords = 200;  // enough that every round finds some left to send
  for (int i = 0; i < kRecords; ++i) csv += "1380000" + std::to_string(1000 + i) + "," + std::to_string(i) + "\n";
  const std::string path = WriteFile("b.csv", csv);
  TFakeGateway gw(TScript().Sleep(2).Send(kOk));
  const std::vector<std::string> args = {TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--batch", path,
                                         "--message", "m-{id}", "--parallel", "2", "--quiet"};
  const std::vector<std::string> env = Environment();

  int kills = 0;
  for (int round = 0; round < 40; ++round) {
    TChildProcess child(args, &env);
    child.Write("");
    // Staggered: from before the journal exists to well into the sends.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + (round * 7919) % 12000));
    // The delay before this runs from 300 to 12299 microseconds, jumping about from round to
    // round: 300 for round 0, 8219 for round 1 and 4138 for round 2, as 15838 is reduced by 12000.
    kill(child.Pid(), SIGKILL);
    const int status = child.Communicate("").Status;
    // A sender that ended before the signal reports another status and is not counted. The check
    // after the loop makes sure that more than half of the 40 rounds were real kills, since
    // otherwise the test would prove little.
    if (status == 128 + SIGKILL) ++kills;
  }
  EXPECT_GT(kills, 20);

  // The first element is the program's path, which Run supplies itself. This run is left to
  // finish, so its report gives the final state of each record after all the kills.
  const TRun last = Run(std::vector<std::string>(args.begin() + 1, args.end()));
  ASSERT_TRUE(last.Status == 0 || last.Status == 1) << last.Status << ": " << last.Err;
  std::map<std::string, int> reached;
  for (const std::string& content : Contents(gw)) ++reached[content];
  std::istringstream lines(last.Out);
  int listed = 0;
  for (std::string line; std::getline(lines, line); ++listed) {
    std::istringstream fields(line);
    std::string number, tel, outcome;
    std::getline(fields, number, '\t');
    std::getline(fields, tel, '\t');
    std::getline(fields, outcome, '\t');
    const std::string id = "m-" + std::to_string(std::stoi(number) - 2);
    if (outcome == "uncertain") {
      // An uncertain record may have been cut off before its request left, giving 0, or after it
      // arrived, giving 1. Looking up an id that never reached the gateway creates an entry of 0,
      // so no separate test for absence is needed.
      EXPECT_LE(reached[id], 1) << id;
    } else {
      EXPECT_EQ(outcome, "sent") << line;
      EXPECT_EQ(reached[id], 1) << id << " (" << line << ")";
    }
  }
  // Records settled by the killed runs must be listed as well, so the last report has all 200
  // lines and nothing was skipped.
  EXPECT_EQ(listed, kRecords) << last.Out;
}

// Standard error on a terminal: a progress line redrawn in place, at most
// ten times a second, then the summary; --quiet shows nothing.
TEST_F(Batch, ProgressLineOnATerminal) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n4,d\n5,e\n6,f\n7,g\n8,h\n");
  TFakeGateway gw(TScript().Sleep(80).Send(kOk));
  for (const bool quiet : {false, true}) {
    fs::remove(csv + ".journal");
    const std::string report = (dir_ / "out.tsv").string();
    std::vector<std::string> args = {TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--batch", csv};
    if (quiet) args.push_back("--quiet");
    std::vector<std::string> env = Environment();
    // The pointer arrays are built before the fork, leaving the child only a few system calls
    // before execve. They point into the strings of `args` and `env`, so neither vector may change
    // from here on.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error and gives the
    // parent its other end. The pipes used by the other tests would not do, because the progress
    // line is shown only on a terminal.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // standard error stays on the terminal, the report goes to a file
      const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve fails. _exit leaves at once, so this copy of the test process does
      // not run on into the remaining tests or flush buffers it shares with the parent.
      _exit(127);
    }
    std::string terminal;
    for (char buffer[4096];;) {
      pollfd p{master, POLLIN, 0};
      // Ten seconds without output end the loop, so a silent sender cannot hold it for good.
      // Reading before waitpid matters too: a terminal that nobody drains could block the sender
      // on its own output.
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child has closed its side
      terminal.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;
    const std::string lines = ReadFile(report);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8);
    if (quiet) {
      EXPECT_EQ(terminal, "");
      continue;
    }
    // Each redraw returns to the start of the line with a CR, but the terminal also puts one
    // before each newline it prints, so the summary adds to the count. The 3 in the upper bound
    // leaves room for that: a run of 0.7 s may show up to 10.
    const auto redraws = std::count(terminal.begin(), terminal.end(), '\r');
    EXPECT_GE(redraws, 3) << terminal;
    EXPECT_LE(redraws, 10 * seconds + 3) << seconds << " s:\n" << terminal;
    EXPECT_NE(terminal.find(" done, 0 failed, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("/8 done"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("8 sent, 0 not sent, 0 uncertain (8 records)"), std::string::npos) << terminal;
  }
}

// The parallel limit equals the number of records, so waiting for replies cannot hold back a start
// and the length of the run is due to the rate. Five starts have four gaps of 100 ms between them.
TEST_F(Batch, RateLimitsTheStarts) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n4,d\n5,e\n");
  TFakeGateway gw;
  const auto start = std::chrono::steady_clock::now();
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv, "--rate", "10", "--parallel", "5"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // Five starts at most ten a second: the last one no sooner than 0.4 s in.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(gw.Connections(), 5u);
}

// Over https: verified sends go out; a refused certificate is "not sent"
// for every record (nothing reached the gateway), and a rerun sends them.
TEST_F(Batch, OverHttpsARefusedCertificateSendsNothing) {
  using tarvik::fixture::TLeaf;
  using tarvik::fixture::TTlsGateway;
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  {
    // The script would accept any message, so the records can only fail at the certificate.
    TTlsGateway expired(TScript::Reply(kOk), {TLeaf::Expired});
    const TRun refused = Run({"--gateway", "https://" + expired.HostPort(), "--cacert", TTlsGateway::CaFile(),
                              "--batch", csv, "--parallel", "2"});
    EXPECT_EQ(refused.Status, 3) << refused.Err;
    EXPECT_EQ(refused.Out,
              "2\t1\tnot-sent\tTLS certificate not accepted: certificate has expired\n"
              "3\t2\tnot-sent\tTLS certificate not accepted: certificate has expired\n");
    // A connection may be listed although the handshake failed; its request must then be empty,
    // meaning that no part of a message was handed over. That is what entitles the sender to
    // report not-sent instead of uncertain.
    for (const std::string& request : expired.Requests()) EXPECT_EQ(request, "");
  }
  // The second gateway is used with the same batch and journal, so two requests here show that the
  // refused records were left open to be sent.
  TTlsGateway good(TScript::Reply(kOk));
  const TRun sent = Run({"--gateway", "https://" + good.HostPort(), "--cacert", TTlsGateway::CaFile(),
                         "--batch", csv, "--parallel", "2"});
  EXPECT_EQ(sent.Status, 0) << sent.Err;
  EXPECT_EQ(good.Requests().size(), 2u);
}

// The first reply sets a cookie and the later requests must return it. Records go one at a time
// here, so that reply has been read before the second request is made; with --parallel the
// requests could leave before the cookie is known.
TEST_F(Batch, OneCookieStoreForTheRun) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n");
  TFakeGateway gw;
  gw.Enqueue(TScript::Reply("HTTP/1.0 200 OK\r\nSet-Cookie: sid=s1; path=/\r\nContent-Length: 1\r\n\r\n0"));
  gw.SetDefault(TScript::Reply(kOk));
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const auto requests = gw.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_NE(requests[i].find("\r\nCookie: sid=s1\r\n"), std::string::npos) << i;
}

TEST_F(Batch, ReportFieldsAreOneLineAndCannotSteerATerminal) {
  const std::string csv = WriteFile("b.csv", "tel,message\n\"1\t2\",a\n");
  TFakeGateway gw(TScript::Reply(ReplyOf("ok\r\n\x1B[31mred\xC2\x9B\\")));
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "2\t1\\t2\tsent\t错误代码：ok\\r\\n\\x1b[31mred\\u009b\\\\\n");
}

// The reply arrives in UTF-8 and the report leaves in the charset of the locale passed to Run. The
// seven characters take two bytes each in GBK, 14 in all, while the tabs and ASCII words stay as
// they are.
TEST_F(Batch, ReportInTheLocalesCharset) {
  TFakeGateway gw;
  gw.SetDefault(TScript::Reply(ReplyOf("成功")));
  const std::string csv = WriteFile("b.csv", "tel,message\n1,你好\n");
  const TRun run = Run({"--gateway", gw.HostPort(), "--batch", csv}, "", "zh_CN.GBK");
  EXPECT_EQ(run.Status, 0) << run.Err;
  // 错误代码：成功 in GBK.
  EXPECT_EQ(run.Out, "2\t1\tsent\t\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA\xB3\xC9\xB9\xA6\n");
}

TEST_F(Batch, OutputThatCannotBeWrittenFails) {
  TFakeGateway gw;
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  // Two ways for output to fail: /dev/full accepts the open but fails each write as a full disk
  // would, and ">&-" starts the sender with standard output closed. The message may well have gone
  // out, yet the status must be 1 because the caller never saw the result.
  for (const char* redirect : {">/dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    const TRun single = RunRedirected(redirect, {"--gateway", gw.HostPort(), "--tel", "1", "--message", "m"});
    EXPECT_EQ(single.Status, 1) << single.Err;
    EXPECT_NE(single.Err.find("cannot write the reply to standard output"), std::string::npos) << single.Err;

    fs::remove(csv + ".journal");
    const TRun batch = RunRedirected(redirect, {"--gateway", gw.HostPort(), "--batch", csv});
    EXPECT_EQ(batch.Status, 1) << batch.Err;
    EXPECT_NE(batch.Err.find("cannot write the report to standard output"), std::string::npos) << batch.Err;
  }
}

// The outcome field of each report line, by the record's line number.
std::map<int, std::string> Outcomes(const std::string& report) {
  // Splitting at tabs and newlines is enough because the report escapes both inside its fields. A
  // line whose first field is not a number makes stoi throw, which fails the test instead of
  // passing unnoticed.
  std::map<int, std::string> outcomes;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, tel, outcome;
    std::getline(fields, number, '\t');
    std::getline(fields, tel, '\t');
    std::getline(fields, outcome, '\t');
    outcomes[std::stoi(number)] = outcome;
  }
  return outcomes;
}

TEST_F(Batch, ARateFromTheSmallestToOneBillionIsHonoured) {
  // The two ends of the accepted range, on one gateway: three connections from the fast run, then
  // the slow run's first record as the fourth.
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n3,c\n");
  TFakeGateway gw;
  // A billion a second does not limit.
  const TRun fast = Run({"--gateway", gw.HostPort(), "--batch", csv, "--rate", "1e9", "--parallel", "3"});
  EXPECT_EQ(fast.Status, 0) << fast.Err;
  EXPECT_EQ(gw.Connections(), 3u);

  // One start in 317 years: the first record goes, the next one waits (its
  // interval once overflowed and limited nothing) until the run is stopped.
  fs::remove(csv + ".journal");
  // The interval is 1 / 1e-10 = 1e10 seconds, or 1e19 nanoseconds, beyond the 9.22e18 that a
  // signed 64-bit count can hold. The fourth connection shows that the first record was started;
  // the signal must then also end the wait for the second.
  const TChildProcess::TResult stopped =
      RunUntilSignal({"--gateway", gw.HostPort(), "--batch", csv, "--rate", "0.0000000001"}, gw, 4, SIGTERM);
  EXPECT_EQ(stopped.Status, 128 + SIGTERM) << stopped.Err;
  EXPECT_EQ(stopped.Out,
            "2\t1\tsent\t错误代码：OK\n"
            "3\t2\tnot-sent\tnot started: the run was stopped\n"
            "4\t3\tnot-sent\tnot started: the run was stopped\n");
  EXPECT_EQ(gw.Connections(), 4u);
}

// Under --rate the next record may be long in coming: a record's report
// line does not wait for it (its outcome goes to disk without the next
// intent's flush).
TEST_F(Batch, UnderARateEachReportLineComesWithoutWaitingForTheNextRecord) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  TFakeGateway gw;
  const std::vector<std::string> env = Environment();
  TChildProcess child({TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--batch", csv, "--rate", "0.001"}, &env);
  child.Write("");
  // This returns at the first complete line. Were that line held back until the second record, the
  // read would have to wait for the 1000 s interval, so getting it here with a single connection
  // made is the point of the test.
  const std::string out = child.ReadUntil(1, "\n");
  EXPECT_EQ(out, "2\t1\tsent\t错误代码：OK\n");
  EXPECT_EQ(gw.Connections(), 1u);  // the second waits its 1000 s
  kill(child.Pid(), SIGTERM);
  EXPECT_EQ(child.Communicate("").Status, 128 + SIGTERM);
}

// No run may destroy what another holds or what it reads itself: a file
// named twice, as the batch, the journal or the report, is refused before
// any file is opened for writing, and every file stays as it was.
TEST_F(Batch, FilesNamedTwiceAreRefusedAndLeftWhole) {
  TFakeGateway gw;
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n");
  ASSERT_EQ(Run({"--gateway", gw.HostPort(), "--batch", csv}).Status, 0);  // makes b.csv.journal
  const std::string journal = csv + ".journal";
  const std::string journalBytes = ReadFile(journal);
  const std::string csvBytes = ReadFile(csv);
  // A hard link is the same file under an unrelated name, so comparing path names would miss it;
  // the sender has to recognise the file itself.
  fs::create_hard_link(journal, dir_ / "journal-link");
  // This file does not exist yet, so here there is no file to compare and the names must be
  // resolved instead. The row that spells the directory with "/./" checks that two spellings of
  // one new path are still recognised.
  const std::string fresh = (dir_ / "new.csv").string();
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {"--report names the journal", {"--report", journal}, "names the journal"},
      {"--report names a link to the journal", {"--report", (dir_ / "journal-link").string()}, "names the journal"},
      {"--report names the batch file", {"--report", csv}, "names the batch file"},
      {"--journal names the batch file", {"--journal", csv}, "is the batch file"},
      {"--report and --journal name one new file", {"--report", fresh, "--journal", fresh}, "names the journal"},
      {"--report and --journal by different paths", {"--report", dir_.string() + "/./new.csv", "--journal", fresh},
       "names the journal"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"--gateway", gw.HostPort(), "--batch", csv, "--resend-uncertain",
                                     "--resend-rejected"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 2) << row.name << ": " << run.Err;
    EXPECT_NE(run.Err.find(row.says), std::string::npos) << row.name << ": " << run.Err;
    EXPECT_NE(run.Err.find("nothing sent"), std::string::npos) << row.name << ": " << run.Err;
    EXPECT_EQ(ReadFile(journal), journalBytes) << row.name;
    EXPECT_EQ(ReadFile(csv), csvBytes) << row.name;
    // A refused run must not create the file it was given either; a leftover would also change the
    // following rows, which rely on its absence.
    EXPECT_FALSE(fs::exists(fresh)) << row.name;
  }
  // The one connection belongs to the run that made the journal.
  EXPECT_EQ(gw.Connections(), 1u);
}

// The report file is written under a temporary name and takes FILE's place
// when the run ends: a run refused at its journal (in use by another run,
// or another batch's) leaves the old report whole, and so does a run until
// it ends.
TEST_F(Batch, TheOldReportStaysWholeUntilARunEnds) {
  const std::string csv = WriteFile("b.csv", "tel,message\n1,a\n2,b\n");
  const std::string report = WriteFile("report.csv", "the old report\n");
  TFakeGateway gw(TScript().Sleep(300).Send(kOk));
  const std::vector<std::string> env = Environment();
  TChildProcess first({TARVIK_SMS_SEND, "--gateway", gw.HostPort(), "--batch", csv, "--report", report}, &env);
  first.Write("");
  // Once the first message has reached the gateway, the first run holds the journal and has some
  // 600 ms of replies ahead of it, which leaves the second run time to meet it.
  ASSERT_TRUE(gw.WaitForConnections(1, std::chrono::seconds(10)));

  const TRun second = Run({"--gateway", gw.HostPort(), "--batch", csv, "--report", report});
  EXPECT_EQ(second.Status, 2) << second.Err;
  EXPECT_NE(second.Err.find("in use by another run"), std::string::npos) << second.Err;
  // Read while the first run is still at work, so this also checks that the report in progress is
  // not visible under its final name.
  EXPECT_EQ(ReadFile(report), "the old report\n");  // neither run has replaced it yet

  const TChildProcess::TResult done = first.Communicate("");
  EXPECT_EQ(done.Status, 0) << done.Err;
  EXPECT_EQ(ReadFile(report), "line,tel,outcome,reply,segments\r\n2,1,sent,错误代码：0,1\r\n3,2,sent,错误代码：0,1\r\n");
  // Each regular file adds 1, so a temporary report left behind in the directory would raise the
  // total to 4.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u) << "b.csv, its journal and the report; no temporary file left";

  // The edited batch no longer fits the journal, so this run is refused. The report from the
  // finished run must survive it, and the connection count stays at that run's two.
  WriteFile("b.csv", "tel,message\n1,a\n2,c\n");
  const TRun refused = Run({"--gateway", gw.HostPort(), "--batch", csv, "--report", report});
  EXPECT_EQ(refused.Status, 2) << refused.Err;
  EXPECT_NE(ReadFile(report).find("2,1,sent"), std::string::npos);
  EXPECT_EQ(gw.Connections(), 2u);
}

// A journal that cannot be written (the file size limit, as a full disk
// would) stops the run, and the report says only what the journal holds: a
// record whose outcome is not known to be on disk is reported uncertain
// with the journal's error, never as sent, and a rerun never sends it
// again.  The replies' lengths move the point where the journal fills up,
// so that some rows fill it at an intent (nothing sent) and some at an
// outcome.
TEST_F(Batch, TheReportSaysOnlyWhatTheJournalHolds) {
  std::string csv = "tel,id\n";
  constexpr int kRecords = 30;
  for (int i = 0; i < kRecords; ++i) csv += "1380000" + std::to_string(1000 + i) + "," + std::to_string(i) + "\n";
  const std::string path = WriteFile("b.csv", csv);
  bool sawOutcomeLost = false, sawIntentLost = false;
  // The steps give 20 reply lengths from 1 to 96 bytes. Each reply is recorded with its outcome,
  // so a longer one fills the journal after fewer records and shifts the write that first fails.
  for (std::size_t replyBytes = 1; replyBytes <= 96; replyBytes += 5) {
    SCOPED_TRACE("reply of " + std::to_string(replyBytes) + " bytes");
    fs::remove(path + ".journal");
    TFakeGateway gw(TScript::Reply(ReplyOf(std::string(replyBytes, '0'))));
    const std::vector<std::string> args = {"--gateway", gw.HostPort(), "--batch", path, "--message", "m-{id}",
                                           "--quiet"};
    // A 512-byte file size limit, and SIGXFSZ ignored so that a write past
    // it fails with EFBIG instead of killing the sender.
    std::vector<std::string> limited = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"",
                                        TARVIK_SMS_SEND};
    // The word after the shell script becomes its $0, here the sender, and the words added now
    // become "$@". The exec then turns the shell into the sender, which keeps both the size limit
    // and the ignored signal.
    limited.insert(limited.end(), args.begin(), args.end());
    const std::vector<std::string> env = Environment();
    TChildProcess child(limited, &env);
    const TChildProcess::TResult first = child.Communicate("");
    ASSERT_EQ(first.Status, 1) << first.Err;
    EXPECT_NE(first.Err.find("cannot write the journal"), std::string::npos) << first.Err;
    const std::map<int, std::string> before = Outcomes(first.Out);
    // A stopped run still reports all 30 records, including those it never started. The later
    // lookups with at() depend on each line being present.
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kRecords)) << first.Out;
    // The flags note which kind of failure this reply length produced: an outcome that could not
    // be stored leaves its record uncertain, an intent that could not be stored leaves it unsent.
    if (first.Out.find("\tuncertain\tcannot write the journal") != std::string::npos) sawOutcomeLost = true;
    if (first.Out.find("\tnot-sent\tcannot write the journal") != std::string::npos) sawIntentLost = true;

    // The same arguments without the size limit, so the journal can grow again and this run
    // continues from whatever the first one managed to store.
    const TRun rerun = Run(args);
    ASSERT_TRUE(rerun.Status == 0 || rerun.Status == 1) << rerun.Err;
    const std::map<int, std::string> after = Outcomes(rerun.Out);
    std::map<std::string, int> reached;
    for (const std::string& content : Contents(gw)) ++reached[content];
    for (const auto& [line, outcome] : before) {
      const std::string id = "m-" + std::to_string(line - 2);
      if (outcome == "sent") {
        EXPECT_EQ(after.at(line), "sent") << id << ": reported sent, so the journal holds it";
      } else if (outcome == "uncertain") {
        // Its outcome was written but not known to be on disk, or not
        // written at all: the journal may hold it or only the intent.
        EXPECT_TRUE(after.at(line) == "uncertain" || after.at(line) == "sent") << id << ": " << after.at(line);
      } else {
        EXPECT_EQ(outcome, "not-sent") << id;
        EXPECT_EQ(after.at(line), "sent") << id << ": the rerun sends what was not sent";
      }
      // Counted over both runs. Even an uncertain record arrived exactly once: here the exchange
      // itself succeeded and only the note of its outcome was in doubt, so the rerun must not
      // repeat it.
      EXPECT_EQ(reached[id], 1) << id;
    }
  }
  // Without these two checks the test could pass although no reply length had led to one of the
  // failures. A change in the size of a journal entry can shift the filling point, and the range
  // of lengths may then need adjusting.
  EXPECT_TRUE(sawOutcomeLost);
  EXPECT_TRUE(sawIntentLost);
}

}  // namespace
