// SPDX-License-Identifier: Apache-2.0
// Batch mode's parts, with no gateway: the CSV reader, the batch records
// and their template, the plan, the report and its file, the rate, the
// signal monitor and the workers (the journal has tests of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/control_text.h"
#include "base/usage_error.h"
#include "cli/batch_input.h"
#include "cli/batch_monitor.h"
#include "cli/batch_plan.h"
#include "cli/batch_rate.h"
#include "cli/batch_report.h"
#include "cli/batch_workers.h"
#include "cli/csv.h"
#include "cli/journal.h"
#include "send/send_core.h"

namespace {

using namespace tarvik::cli;
namespace fs = std::filesystem;

using TRows = std::vector<std::pair<std::size_t, std::vector<std::string>>>;

// Flattens the parser's records to pairs of line number and fields, so a whole parse can be
// compared with a table row by one ==. Errors from ParseCsv pass through to the caller.
TRows Rows(std::string_view bytes) {
  TRows rows;
  // The records are a temporary that the loop keeps alive to its end, so their fields can be moved
  // out instead of copied.
  for (TCsvRecord& r : ParseCsv(bytes)) rows.emplace_back(r.Line, std::move(r.Fields));
  return rows;
}

TEST(Csv, ReadsRfc4180) {
  const struct {
    const char* name;
    std::string bytes;
    TRows want;
  } rows[] = {
      {"plain, CR LF", "a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"no final line end", "a,b\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"empty fields", "a,,b\n,\n", {{1, {"a", "", "b"}}, {2, {"", ""}}}},
      {"quoted comma, quote, line breaks", "t,m\n1,\"x, \"\"y\"\"\r\nz\"\n2,w\n",
       {{1, {"t", "m"}}, {2, {"1", "x, \"y\"\r\nz"}}, {4, {"2", "w"}}}},
      {"quoted empty", "\"\"\n", {{1, {""}}}},
      {"doubled quotes at a field's ends", "\"\"\"a\",\"b\"\"\",\"\"\"\",c\n", {{1, {"\"a", "b\"", "\"", "c"}}}},
      {"two fields with doubled quotes, then the next record", "\"x\"\"y\",\"p\"\"q\"\n\"r\"\"\",s\n",
       {{1, {"x\"y", "p\"q"}}, {2, {"r\"", "s"}}}},
      {"blank lines skipped, counted", "a\n\n\r\nb\n", {{1, {"a"}}, {4, {"b"}}}},
      {"lone CR ends a record", "a\rb\r", {{1, {"a"}}, {2, {"b"}}}},
      {"spaces kept", " a , b \n", {{1, {" a ", " b "}}}},
      {"UTF-8 passes", "张,三\n", {{1, {"张", "三"}}}},
      {"nothing", "", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(Rows(row.bytes), row.want) << row.name;

  // Unquoted fields are ended many bytes at a time: each end (comma,
  // quote, CR, LF) at every place of a window, and at the text's end.
  for (const std::string end : {",", "\r\n", "\n", "\r"}) {
    // The second part has 40 - n letters, so it is never empty; the separator takes each offset
    // from 0 to 39 in a text of otherwise constant length.
    for (std::size_t n = 0; n < 40; ++n) {
      const std::string a(n, 'a'), b(40 - n, 'b');
      const std::string bytes = a + (end == "," ? "," : end) + b;
      const TRows want = end == "," ? TRows{{1, {a, b}}} : n == 0 ? TRows{{2, {b}}} : TRows{{1, {a}}, {2, {b}}};
      EXPECT_EQ(Rows(bytes), want) << "end " << testing::PrintToString(end) << " after " << n;
    }
  }
  // At least one letter stands before the quote. With none the quote would open a quoted field
  // instead of breaking a bare one, which is another rule.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_THROW(ParseCsv(std::string(n + 1, 'a') + "\"" + std::string(20, 'b')), ECsvError) << n;
  }
}

TEST(Csv, MalformedNamesTheLine) {
  const struct {
    const char* name;
    std::string bytes;
    std::size_t line;
    const char* says;
  } rows[] = {
      {"quote inside a bare field", "a\nb\"c\n", 2, "quote inside"},
      {"text after the closing quote", "a\n\"b\"c\n", 2, "after the closing quote"},
      {"never closed, told where it opened", "a\n\"b\n\nc\n", 2, "never ends"},
  };
  for (const auto& row : rows) {
    // The exception's line and text are both checked, so it is caught by hand. ADD_FAILURE does
    // not leave the function, and the remaining rows still run.
    try {
      ParseCsv(row.bytes);
      ADD_FAILURE() << row.name << ": no error";
    } catch (const ECsvError& e) {
      EXPECT_EQ(e.Line(), row.line) << row.name;
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
    }
  }
}

// What CsvField writes, ParseCsv must give back unchanged, including edge spaces and a CR LF
// inside the field.
TEST(Csv, WrittenFieldsReadBack) {
  for (const std::string field : {"", "plain", "a,b", "say \"hi\"", "two\r\nlines", " edge "}) {
    // The comma between the two copies keeps the line from being blank even for the empty field; a
    // blank line would be skipped and give no record at all.
    const auto rows = Rows(CsvField(field) + "," + CsvField(field) + "\n");
    ASSERT_EQ(rows.size(), 1u) << field;
    EXPECT_EQ(rows[0].second, (std::vector<std::string>{field, field})) << field;
  }
  // The round trip would also pass if every field were quoted; this pins that a field without
  // special characters is written bare.
  EXPECT_EQ(CsvField("plain"), "plain");
}

TEST(Batch, RecordsWithTemplateOrMessageColumn) {
  const TBatch batch = ReadBatch("Tel , name\n1,Ann\n2,\"B, {x}\"\n", std::string("Hi {NAME} {{ok}} {tel}"));
  const std::vector<TBatchRecord>& records = batch.Records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Line, 2u);
  EXPECT_EQ(records[0].Tel, "1");
  EXPECT_EQ(records[0].Message, "Hi Ann {ok} 1");
  EXPECT_EQ(records[1].Message, "Hi B, {x} {ok} 2");  // values are not templates
  EXPECT_EQ(records[1].Problem, "");

  // Quoted, as written and with a quote written twice (made anew).
  const TBatch own = ReadBatch("message,tel\r\n\"a\nb\",1\r\n\"say \"\"hi\"\"\",2\r\n", std::nullopt);
  ASSERT_EQ(own.Records.size(), 2u);
  EXPECT_EQ(own.Records[0].Message, "a\nb");
  EXPECT_EQ(own.Records[1].Message, "say \"hi\"");
}

TEST(Batch, RecordProblemsCarryTheirLine) {
  const TBatch batch = ReadBatch("tel,message\n 1 , hi \n \t,hi\n2,\" \r\n\"\n3\n4,ok,extra\n", std::nullopt);
  const std::vector<TBatchRecord>& records = batch.Records;
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].Problem, "");
  EXPECT_EQ(records[1].Problem, "the recipient is empty");
  EXPECT_EQ(records[1].Line, 3u);
  EXPECT_EQ(records[2].Problem, "the message is empty");
  EXPECT_EQ(records[3].Line, 6u);
  EXPECT_NE(records[3].Problem.find("1 fields"), std::string::npos) << records[3].Problem;
  EXPECT_NE(records[4].Problem.find("3 fields"), std::string::npos) << records[4].Problem;
}

// These faults concern the header, the template or the CSV as a whole, so no single record can
// carry them and ReadBatch throws. Exactly one source of text is required: a template or a message
// column, not both and not neither. "tel,TEL" is a duplicate because names are compared without
// case.
TEST(Batch, UnusableBatchesAreErrors) {
  const struct {
    const char* name;
    std::string csv;
    std::optional<std::string> message;
    const char* says;
  } rows[] = {
      {"empty", "", "m", "empty"},
      {"no tel column", "phone\n1\n", "m", "'tel'"},
      {"no text at all", "tel\n1\n", std::nullopt, "--message"},
      {"column and option", "tel,message\n1,m\n", "m", "one or the other"},
      {"unknown column", "tel\n1\n", "hi {name}", "{name}"},
      {"lone open brace", "tel\n1\n", "a { b", "'{'"},
      {"lone close brace", "tel\n1\n", "a } b", "'}'"},
      {"open inside open", "tel\n1\n", "{a{tel}", "'{'"},
      {"duplicate column", "tel,TEL\n1,2\n", "m", "twice"},
      {"malformed CSV", "tel\n\"1\n", "m", "line 2"},
  };
  for (const auto& row : rows) {
    // Only EBatchError is caught, so a CSV fault has to arrive as that type too, with its line
    // number in the text; another exception type would fail the test.
    try {
      ReadBatch(row.csv, row.message);
      ADD_FAILURE() << row.name << ": no error";
    } catch (const EBatchError& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
    }
  }
}

// The result is UTF-8 without a byte order mark; if the mark stayed, it would become part of the
// first column's name and "tel" would not be found.
TEST(Batch, CharsetAndBom) {
  EXPECT_EQ(BatchTextAsUtf8("\xEF\xBB\xBFtel\n", std::nullopt), "tel\n");
  EXPECT_EQ(BatchTextAsUtf8("tel\n\xD5\xC5\n", tarvik::TCodePage("GBK")), "tel\n张\n");
  // Both inputs are broken in their third line. 0xFF occurs nowhere in UTF-8, and 0x81 opens a
  // two-byte GBK character that a line feed cannot complete; the error must still name the line
  // the lead byte is on.
  for (const auto& [bytes, charset, line] :
       {std::tuple<std::string, const char*, const char*>{"tel\n1\n\xFF\n", nullptr, "line 3"},
        {"tel\n1\n\x81\n", "GBK", "line 3"}}) {
    try {
      std::optional<tarvik::TCodePage> cp;
      // With a null charset the optional stays empty, and the bytes are checked as UTF-8 rather
      // than converted.
      if (charset) cp.emplace(charset);
      BatchTextAsUtf8(bytes, cp);
      ADD_FAILURE() << "no error";
    } catch (const EBatchError& e) {
      EXPECT_NE(std::string(e.what()).find(line), std::string::npos) << e.what();
    }
  }
}

// --- the plan ----------------------------------------------------------------

// A record's texts lie elsewhere: its recipients here, for the test's life.
TBatchRecord Record(std::size_t line, std::string_view problem = {}) {
  // A deque leaves its elements in place when it grows at the end, so views of earlier recipients
  // stay valid. A vector would move the strings when it reallocates.
  static std::deque<std::string> tels;
  // The recipient ends in the line number, so Record(2) has "13800002" and expected output can be
  // read off the line. The problem text is not copied here; callers pass literals, which outlive
  // the record.
  return {line, tels.emplace_back("1380000" + std::to_string(line)), "m", problem};
}

TEST(Plan, EachRecordsLastEntryDecides) {
  using K = TEntryKind;
  using O = TOutcome;
  // Settled texts are expected as ReplyLogLine makes them, so these rows test the decision and not
  // the wording of a reply.
  const std::string ok = tarvik::ReplyLogLine("0"), no = tarvik::ReplyLogLine("9");
  const std::string intentOnly =
      "the run that sent it stopped while the request may have been on its way; the gateway may have it";
  // The rules as plain values (a table of optionals draws false
  // maybe-uninitialized warnings from GCC 12): resend uncertain, resend
  // rejected, the success reply ("": none).
  struct TRules {
    bool Uncertain = false, Rejected = false;
    const char* Success = "";
  };
  // Example: an entry {Sent, 2, "9"} settles as sent under none, as rejected under success, since
  // "9" is not "0", and goes back to ToSend under rejected. The comparison ignores white space
  // around the reply, so " 0\r\n" still matches "0".
  const TRules none, success{false, false, "0"}, rejected{false, true, "0"}, uncertain{true, false, ""};
  const struct {
    const char* name;
    std::vector<TJournalEntry> journal;  // for the records of lines 2 and 3
    TRules rules;
    std::vector<std::size_t> toSend;
    std::vector<TSettledRecord> settled;
  } rows[] = {
      {"no journal: all sent", {}, none, {0, 1}, {}},
      {"sent: settled with its reply line", {{K::Intent, 2, ""}, {K::Sent, 2, "0"}}, none, {1}, {{0, {O::Sent, ok, true}}}},
      {"any reply is accepted without a success reply", {{K::Sent, 2, "9"}}, none, {1}, {{0, {O::Sent, no, true}}}},
      {"another reply is a rejection", {{K::Sent, 2, "9"}}, success, {1}, {{0, {O::Rejected, no, true}}}},
      {"--resend-rejected sends it", {{K::Sent, 2, "9"}}, rejected, {0, 1}, {}},
      {"the success reply stays settled under --resend-rejected", {{K::Sent, 3, " 0\r\n"}}, rejected, {0},
       {{1, {O::Sent, tarvik::ReplyLogLine(" 0\r\n"), true}}}},
      {"not sent: sent again", {{K::Intent, 2, ""}, {K::NotSent, 2, "refused"}}, none, {0, 1}, {}},
      {"uncertain: left alone", {{K::Uncertain, 3, "Read Timeout"}}, none, {0}, {{1, {O::Uncertain, "Read Timeout", true}}}},
      {"--resend-uncertain sends it", {{K::Uncertain, 3, "Read Timeout"}}, uncertain, {0, 1}, {}},
      {"an intent alone is uncertain", {{K::Intent, 2, ""}}, none, {1}, {{0, {O::Uncertain, intentOnly, true}}}},
      {"--resend-uncertain sends an intent alone", {{K::Intent, 2, ""}}, uncertain, {0, 1}, {}},
      {"the last entry wins: a resend that died", {{K::Sent, 2, "9"}, {K::Intent, 2, ""}}, none, {1},
       {{0, {O::Uncertain, intentOnly, true}}}},
      {"the last entry wins: a resend that was answered", {{K::Uncertain, 2, "x"}, {K::Intent, 2, ""}, {K::Sent, 2, "0"}},
       none, {1}, {{0, {O::Sent, ok, true}}}},
      {"lines no record has are ignored", {{K::Sent, 1, "0"}, {K::Sent, 7, "0"}, {K::Sent, 99999999, "0"}}, none, {0, 1}, {}},
      {"entries out of file order", {{K::Intent, 3, ""}, {K::Intent, 2, ""}, {K::Sent, 3, "0"}, {K::Sent, 2, "9"}}, none, {},
       {{0, {O::Sent, no, true}}, {1, {O::Sent, ok, true}}}},
  };
  for (const auto& row : rows) {
    TPlanRules rules;
    rules.ResendUncertain = row.rules.Uncertain;
    rules.ResendRejected = row.rules.Rejected;
    // SuccessReply is set only for rules that name one. Without it every reply counts as accepted,
    // so no record can be rejected.
    if (*row.rules.Success) rules.SuccessReply = row.rules.Success;
    // The records are the same for each row; only journal and rules vary, so a difference in the
    // plan comes from those two.
    const TBatchPlan plan = PlanBatch({Record(2), Record(3)}, row.journal, rules);
    EXPECT_EQ(plan.ToSend, row.toSend) << row.name;
    EXPECT_EQ(plan.Settled, row.settled) << row.name;
  }
}

TEST(Plan, InvalidRecordsAndSparseLines) {
  // Lines far apart (long quoted fields) take the sorted lookup instead of
  // the table; an invalid record is never sent, whatever the journal says.
  const std::vector<TBatchRecord> records = {Record(2), Record(5, "the recipient is empty"), Record(1000000),
                                             Record(4000000)};
  const std::vector<TJournalEntry> journal = {
      {TEntryKind::Sent, 4000000, "0"}, {TEntryKind::Intent, 2, ""}, {TEntryKind::NotSent, 5, "x"},
      {TEntryKind::Uncertain, 1000000, "cut"}, {TEntryKind::Sent, 3999999, "0"}};
  const TBatchPlan plan = PlanBatch(records, journal, {});
  EXPECT_EQ(plan.ToSend, std::vector<std::size_t>{});
  const std::string intentOnly =
      "the run that sent it stopped while the request may have been on its way; the gateway may have it";
  EXPECT_EQ(plan.Settled, (std::vector<TSettledRecord>{
                              {0, {TOutcome::Uncertain, intentOnly, true}},
                              {1, {TOutcome::Invalid, "the recipient is empty", false}},
                              {2, {TOutcome::Uncertain, "cut", true}},
                              {3, {TOutcome::Sent, tarvik::ReplyLogLine("0"), true}},
                          }));
}

// --- the report ----------------------------------------------------------------

TEST(Report, ControlCharactersOneRuleTwoStyles) {
  using tarvik::text::TControlStyle;
  // Terminal style keeps tabs and line ends readable but escapes a lone CR, which would let later
  // text overwrite the line. Field style escapes those as well, to keep a value in one column of
  // one line, and doubles the backslash so that an escape cannot be mistaken for literal text.
  // U+00A0 lies just past the C1 range and passes, as do malformed bytes.
  const struct {
    const char* name;
    std::string in, terminal, field;
  } rows[] = {
      {"plain text", "0 成功 ok", "0 成功 ok", "0 成功 ok"},
      {"tab and line ends", "a\tb\nc\r\nd", "a\tb\nc\r\nd", "a\\tb\\nc\\r\\nd"},
      {"lone CR", "a\rb", "a\\x0db", "a\\rb"},
      {"backslash", "a\\b", "a\\b", "a\\\\b"},
      {"escape sequence", "\x1b[31m\x07", "\\x1b[31m\\x07", "\\x1b[31m\\x07"},
      {"NUL and DEL", std::string("a\0\x7f", 3), "a\\x00\\x7f", "a\\x00\\x7f"},
      {"C1 controls", "\xc2\x80\xc2\x9b", "\\u0080\\u009b", "\\u0080\\u009b"},
      {"next to C1, malformed", "\xc2\xa0\xc2\x9b\xff\xc2", "\xc2\xa0\\u009b\xff\xc2", "\xc2\xa0\\u009b\xff\xc2"},
  };
  for (const auto& row : rows) {
    // The strings start with a character of their own to show that the function appends and leaves
    // what is already there.
    std::string terminal = "<", field = "<";
    tarvik::text::AppendEscapedControls(terminal, row.in, TControlStyle::Terminal);
    tarvik::text::AppendEscapedControls(field, row.in, TControlStyle::Field);
    EXPECT_EQ(terminal, "<" + row.terminal) << row.name;
    EXPECT_EQ(field, "<" + row.field) << row.name;
    // TsvField must agree with the Field style, since the report's tab-separated lines depend on
    // it.
    EXPECT_EQ(TsvField(row.in), row.field) << row.name;
  }
}

// Results arrive in any order, but a line is released only when all records before it are settled.
// Here index 2 and then 1 wait until index 0 is settled, and then all three come out in file
// order.
TEST(Report, LinesInFileOrderWhateverOrderTheySettleIn) {
  const std::vector<TBatchRecord> records = {Record(2), Record(3), Record(4), Record(6)};
  std::ostringstream out;
  const std::optional<tarvik::TCodePage> utf8;
  // The empty charset means the text goes out as UTF-8, and the null pointer means that no report
  // file is written beside the stream.
  TBatchReport report(records, out, utf8, nullptr);
  int groups = 0;
  // The hook is called before a group of lines, not before each line: three lines released
  // together and one later make 2 calls, and a flush with nothing to release makes none.
  report.BeforeLines = [&] { ++groups; };
  report.Settle(2, {TOutcome::Uncertain, "Read Timeout", false});
  {
    // A result given as a view is held as a copy while its line waits.
    std::string text = "错误代码：9";
    report.SettleView(1, {TOutcome::Rejected, text, true});
    text.assign(text.size(), '#');
  }
  report.Flush();
  EXPECT_EQ(out.str(), "");  // the first record is still out
  EXPECT_EQ(groups, 0);
  report.Settle(0, {TOutcome::Sent, "错误代码：0\r\n", false});
  report.Settle(0, {TOutcome::NotSent, "twice", false});  // a settled record stays as it was
  report.Flush();
  EXPECT_EQ(out.str(),
            "2\t13800002\tsent\t错误代码：0\\r\\n\n"
            "3\t13800003\trejected\t错误代码：9\n"
            "4\t13800004\tuncertain\tRead Timeout\n");
  // Written counts the unbroken run of released lines from the start; the fourth record is not
  // settled yet.
  EXPECT_EQ(report.Written(), 3u);
  report.Settle(3, {TOutcome::Invalid, "the message is empty", false});
  report.Flush();
  EXPECT_EQ(groups, 2);
  const TTally& tally = report.Tally();
  // Earlier is a subset of the outcomes and is not added again: the rejected record counts in both
  // places, and Records() is 1 + 1 + 0 + 1 + 1 = 4. The ignored second result for index 0 leaves
  // NotSent at 0.
  EXPECT_EQ(std::vector<std::size_t>({tally.Sent, tally.Rejected, tally.NotSent, tally.Uncertain, tally.Invalid,
                                      tally.Earlier, tally.Records()}),
            std::vector<std::size_t>({1, 1, 0, 1, 1, 1, 4}));
  EXPECT_FALSE(report.Failure());

  std::ostringstream broken;
  // A stream with badbit set refuses all output, which stands in for a closed or full standard
  // output. The report must keep the failure for its caller to ask about rather than lose it.
  broken.setstate(std::ios::badbit);
  TBatchReport failing(records, broken, utf8, nullptr);
  failing.Settle(0, {TOutcome::Sent, "x", false});
  failing.Flush();
  // An assertion that ends the test, because the next line dereferences the optional.
  ASSERT_TRUE(failing.Failure());
  EXPECT_NE(failing.Failure()->find("cannot write the report to standard output"), std::string::npos);
}

TEST(Report, TheLargestMessageIsTheFirstAmongEqualsWhateverTheOrderTheySettleIn) {
  std::vector<TBatchRecord> records = {Record(2), Record(3), Record(4), Record(5)};
  const std::size_t sizes[] = {1, 2, 2, 1};
  for (std::size_t i = 0; i < records.size(); ++i) records[i].Size.Segments = sizes[i];
  std::ostringstream out;
  const std::optional<tarvik::TCodePage> utf8;
  TBatchReport report(records, out, utf8, nullptr);
  for (const std::size_t i : {3, 2, 1, 0}) report.Settle(i, {TOutcome::Sent, "x", false});
  EXPECT_EQ(report.Tally().Segments.Segments, 6u);
  EXPECT_EQ(report.Tally().Segments.Largest, 2u);
  EXPECT_EQ(report.Tally().Segments.LargestLine, 3u);  // line 4 settled first
}

// Builds a tally from positional counts. The earlier ones must already be contained in the others:
// Tally(2, 1, 0, 0, 1, 2) describes 4 records, 2 of them settled by earlier runs.
TTally Tally(std::size_t sent, std::size_t rejected, std::size_t notSent, std::size_t uncertain,
            std::size_t invalid, std::size_t earlier = 0) {
  TTally t;
  t.Sent = sent, t.Rejected = rejected, t.NotSent = notSent, t.Uncertain = uncertain, t.Invalid = invalid;
  t.Earlier = earlier;
  return t;
}

// The order of precedence is signal, then failure, then outcomes. A signal gives 128 plus its
// number, so SIGTERM (15) gives 143. Among the outcomes, 4 means all were answered but some
// rejected, 3 that none got through, and 1 a mixture or an uncertain record. Invalid records do
// not change the status.
TEST(Report, ExitStatusFromTheTally) {
  const struct {
    const char* name;
    TTally tally;
    int signal;
    bool failed;
    int status;
  } rows[] = {
      {"all sent, invalid ones aside", Tally(3, 0, 0, 0, 2), 0, false, 0},
      {"nothing but invalid ones", Tally(0, 0, 0, 0, 2), 0, false, 0},
      {"answered, some rejected", Tally(2, 1, 0, 0, 0), 0, false, 4},
      {"none reached the gateway", Tally(0, 0, 3, 0, 0), 0, false, 3},
      {"one uncertain", Tally(2, 0, 0, 1, 0), 0, false, 1},
      {"some not sent beside sent ones", Tally(2, 0, 1, 0, 0), 0, false, 1},
      {"a failure wins over the outcomes", Tally(3, 0, 0, 0, 0), 0, true, 1},
      {"a signal wins over all", Tally(3, 0, 0, 0, 0), SIGTERM, true, 143},
  };
  for (const auto& row : rows) EXPECT_EQ(BatchExitStatus(row.tally, row.signal, row.failed), row.status) << row.name;
}

// The summary is one line (and the uncertain records' advice a second),
// each record counted in the singular or plural as it is.
TEST(Report, SummaryLine) {
  // The rejected count is shown only on request, and the invalid and earlier parts only when they
  // are not zero. Scripts may read this line, so the rows pin it to the byte, line end included.
  const struct {
    TTally tally;
    bool withRejected;
    const char* line;
  } rows[] = {
      {Tally(1, 0, 0, 0, 0), false, "tarvik-sms-send: 1 sent, 0 not sent, 0 uncertain (1 record)\n"},
      {Tally(2, 1, 0, 0, 1, 2), true,
       "tarvik-sms-send: 2 sent, 1 rejected, 0 not sent, 0 uncertain (4 records, 1 invalid skipped, 2 settled by "
       "earlier runs)\n"},
      {Tally(0, 0, 0, 1, 0), false,
       "tarvik-sms-send: 0 sent, 0 not sent, 1 uncertain (1 record)\n"
       "tarvik-sms-send: the gateway may have the uncertain records; a rerun leaves them alone unless "
       "--resend-uncertain\n"},
  };
  for (const auto& row : rows) {
    std::ostringstream err;
    WriteSummary(err, row.tally, row.withRejected);
    EXPECT_EQ(err.str(), row.line);
  }
}

// Gives each test a fresh folder of its own, so that counting its entries shows whether a
// temporary file was left behind.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string; afterwards the string
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "tarvik-report-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of throwing.
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts what lies directly in the folder, without descending into subfolders.
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

// The heading is written even when no record was added, so it is also the complete content of an
// empty report.
constexpr const char* kReportHead = "line,tel,outcome,reply,segments\r\n";

TEST_F(ReportFile, ReplacesTheOldReportOnlyWhenCommitted) {
  const fs::path path = dir_ / "report.csv";
  std::ofstream(path) << "the old report\n";
  // A mode that a newly created file would not normally get, so the check at the end shows it was
  // carried over from the old report.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    TReportFile file(path.string());
    file.Add(Record(2), {TOutcome::Sent, "a, \"b\"", false});
    // Flushing makes the new lines reach the disk, yet they must land in the second file and leave
    // the old report readable in full.
    ASSERT_TRUE(file.Flush());
    EXPECT_EQ(Read(path), "the old report\n");  // not yet
    EXPECT_EQ(Entries(), 2u);                   // beside it, the new one
  }
  // The scope ended without Commit, so the destructor has to remove its unfinished file and leave
  // the target alone.
  EXPECT_EQ(Read(path), "the old report\n");  // never committed: the old report stays whole
  EXPECT_EQ(Entries(), 1u);

  TReportFile file(path.string());
  file.Add(Record(2), {TOutcome::Sent, "a, \"b\"", false});
  ASSERT_TRUE(file.Commit()) << file.Error();
  // Commas and quotes force quoting, with each quote doubled. The last column is the record's
  // segment count, 1 here.
  EXPECT_EQ(Read(path), std::string(kReportHead) + "2,13800002,sent,\"a, \"\"b\"\"\",1\r\n");
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ReportFile, ALongRunSettledAtOnceReadsAsSettledOneByOne) {
  // Enough records for their lines to be made in parts on several threads
  // and in more than one wave: the same bytes on standard output (UTF-8
  // and converted) and in the report file, and the same tally.
  constexpr std::size_t kRecords = 70001;
  std::vector<TBatchRecord> records;
  std::vector<TResult> results;
  for (std::size_t i = 0; i < kRecords; ++i) {
    const bool invalid = i % 97 == 5;
    records.push_back(Record(i + 2, invalid ? "the message is empty" : ""));
    records.back().Size.Segments = 1 + i % 5 + (i == 50000 || i == 60000 ? 9 : 0);  // ties for the largest
    // The number in the reply changes every 3000 records, and every eleventh reply ends in CR LF,
    // so the output has long runs of like replies as well as ones that need escaping.
    const std::string reply = "错误代码：" + std::to_string(i / 3000) + (i % 11 == 0 ? "\r\n" : "");
    results.push_back(invalid          ? TResult{TOutcome::Invalid, "the message is empty", false}
                      : i % 13 == 0    ? TResult{TOutcome::Uncertain, "Read Timeout, \"again\"", true}
                      : i % 7 == 0     ? TResult{TOutcome::Rejected, reply, true}
                                       : TResult{TOutcome::Sent, reply, true});
  }
  for (const char* terminal : {"", "GBK"}) {
    SCOPED_TRACE(*terminal ? terminal : "UTF-8");
    std::optional<tarvik::TCodePage> charset;
    if (*terminal) charset.emplace(terminal);
    std::string outs[2], files[2];
    TTally tallies[2];
    for (const int bulk : {0, 1}) {
      const fs::path path = dir_ / ("report" + std::to_string(bulk) + ".csv");
      std::ostringstream out;
      TReportFile file(path.string());
      TBatchReport report(records, out, charset, &file);
      int groups = 0;
      report.BeforeLines = [&] { ++groups; };
      if (bulk) {
        // The end is exclusive, so the last record stays unsettled. The argument is a factory
        // whose result looks up one record; it hands out views into results, which must therefore
        // outlive the call. The lookup only reads, so several threads can use it at once.
        report.SettleInOrder(0, kRecords - 1, [&results] {
          return [&results](std::size_t i) {
            return TResultView{results[i].Outcome, results[i].Text, results[i].Earlier};
          };
        });
      } else {
        for (std::size_t i = 0; i + 1 < kRecords; ++i)
          report.SettleView(i, {results[i].Outcome, results[i].Text, results[i].Earlier});
      }
      // Both ways must have released the same lines before Flush is called, and have left the last
      // record alone.
      EXPECT_EQ(report.Written(), kRecords - 1);
      EXPECT_FALSE(report.IsSettled(kRecords - 1));
      // One record is settled singly after the bulk, so the report has to carry on from the state
      // the bulk left behind.
      report.Settle(kRecords - 1, results.back());
      report.Flush();
      // There is only one Flush in the run, so all lines belong to a single group, however many
      // parts they were made in.
      EXPECT_EQ(groups, 1);
      ASSERT_TRUE(file.Commit()) << file.Error();
      outs[bulk] = out.str();
      files[bulk] = Read(path);
      tallies[bulk] = report.Tally();
    }
    // Line breaks inside replies are escaped, so the number of line feeds equals the number of
    // records. That holds for GBK as well, whose second bytes are never a line feed.
    EXPECT_EQ(std::count(outs[1].begin(), outs[1].end(), '\n'), static_cast<std::ptrdiff_t>(kRecords));
    // Compared inside EXPECT_TRUE, a mismatch prints one sentence instead of two texts of 70001
    // lines.
    EXPECT_TRUE(outs[0] == outs[1]) << "standard output differs";
    EXPECT_TRUE(files[0] == files[1]) << "the report file differs";
    const auto counts = [](const TTally& t) {
      return std::vector<std::size_t>{t.Sent, t.Rejected, t.NotSent, t.Uncertain, t.Invalid, t.Earlier,
                                      t.Segments.Segments, t.Segments.Largest, t.Segments.LargestLine};
    };
    EXPECT_EQ(counts(tallies[1]), counts(tallies[0]));
    // Agreement between the two runs would not show an error they share, so the tied line is also
    // checked against its known value.
    EXPECT_EQ(tallies[1].Segments.LargestLine, 50002u);
  }
}

// Replacing the path itself would turn the link into a plain file and leave the real report old;
// the link has to be followed first. A device cannot be swapped for a new file and is written
// directly. A missing folder is refused by the constructor already, not only at Commit.
TEST_F(ReportFile, ALinkStaysAndADeviceIsWrittenAsItIs) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "r.csv", link = dir_ / "link.csv";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);
  TReportFile viaLink(link.string());
  ASSERT_TRUE(viaLink.Commit()) << viaLink.Error();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), kReportHead);

  TReportFile device("/dev/null");
  device.Add(Record(2), {TOutcome::Sent, "x", false});
  EXPECT_TRUE(device.Commit()) << device.Error();

  EXPECT_THROW(TReportFile((dir_ / "no" / "such" / "folder.csv").string()), tarvik::EUsageError);
}

TEST_F(ReportFile, AFileThatMayNotBeWrittenIsRefusedAFolderThatTakesNoFileIsWrittenIn) {
  // Root passes the permission checks that this test relies on, so the refusal would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  const fs::path readOnly = dir_ / "read-only.csv";
  std::ofstream(readOnly) << "kept";
  fs::permissions(readOnly, fs::perms::owner_read);
  EXPECT_THROW(TReportFile(readOnly.string()), tarvik::EUsageError);  // though the folder would let it go
  EXPECT_EQ(Read(readOnly), "kept");

  fs::create_directories(dir_ / "closed");
  const fs::path inClosed = dir_ / "closed" / "r.csv";
  std::ofstream(inClosed) << "old";
  // Without write permission on the folder no new file can be created in it, while the existing
  // report can still be opened and written.
  fs::permissions(dir_ / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  {
    TReportFile file(inClosed.string());  // no file beside it: written in place, as before
    ASSERT_TRUE(file.Commit()) << file.Error();
  }
  EXPECT_EQ(Read(inClosed), kReportHead);
  // Deleting a file needs write permission on its folder, so it is given back before TearDown
  // removes the tree.
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
}

// --- the rate ------------------------------------------------------------------

TEST(Rate, AnyPositiveFiniteRateUpTo1e9) {
  // The limit of 1e9 is inclusive. Signs, hexadecimal, white space and decimal commas are refused
  // although some number parsers take them. "1e-300" is tiny but positive and passes, while
  // "1e-400" is too small for a double and is refused like zero.
  const struct {
    const char* text;
    double rate;  // 0: refused
  } rows[] = {
      {"20", 20},         {"0.5", 0.5},     {"1e9", 1e9},     {"1000000000", 1e9}, {"2.5E-3", 2.5e-3},
      {"0.0000000001", 1e-10}, {"1e-300", 1e-300}, {"5.", 5},  {".5", 0.5},
      {"0", 0},           {"0.0", 0},       {"-1", 0},        {"+1", 0},           {"inf", 0},
      {"nan", 0},         {"1e10", 0},      {"1000000001", 0}, {"", 0},            {".", 0},
      {"1e", 0},          {"1e+", 0},       {"0x10", 0},      {" 1", 0},           {"1,5", 0},
      {"1e-400", 0},      {"1..2", 0},
  };
  for (const auto& row : rows) {
    // A positive rate in the row asks for that value; zero asks for an error that names the
    // option.
    if (row.rate > 0) {
      EXPECT_DOUBLE_EQ(ParseRate(std::string(row.text)), row.rate) << row.text;
    } else {
      try {
        ParseRate(std::string(row.text));
        ADD_FAILURE() << row.text << ": accepted";
      } catch (const tarvik::EUsageError& e) {
        EXPECT_NE(std::string(e.what()).find("--rate"), std::string::npos) << e.what();
      }
    }
  }
  // A missing option gives 0, which TRateLimiter takes as no limit; a typed "0" is refused, so the
  // two cannot be confused.
  EXPECT_EQ(ParseRate(std::nullopt), 0);
}

TEST(Rate, StartsAreSpacedAndTheExtremesNeitherOverflowNorLimit) {
  using namespace std::chrono;
  using TClock = TRateLimiter::TClock;
  const TClock::time_point t0 = TClock::now();

  // Ten a second means 100 ms between starts. Take returns nothing when a start is allowed now and
  // uses it up; otherwise it returns the time to wait for. A refused call at 99 ms does not push
  // the next start back: 100 ms is still allowed.
  TRateLimiter ten(10);
  EXPECT_EQ(ten.Take(t0), std::nullopt);
  EXPECT_EQ(ten.Take(t0 + milliseconds(99)), t0 + milliseconds(100));
  EXPECT_EQ(ten.Take(t0 + milliseconds(100)), std::nullopt);
  EXPECT_EQ(ten.Take(t0 + milliseconds(150)), t0 + milliseconds(200));

  TRateLimiter none(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(none.Take(t0), std::nullopt);

  TRateLimiter fastest(1e9);  // a nanosecond apart: no limit that a send could notice
  EXPECT_EQ(fastest.Interval(), nanoseconds(1));
  EXPECT_EQ(fastest.Take(t0), std::nullopt);
  EXPECT_EQ(fastest.Take(t0 + nanoseconds(1)), std::nullopt);

  TRateLimiter slow(1e-9);  // one start in 31.7 years: still within the clock
  EXPECT_EQ(slow.Take(t0), std::nullopt);
  // 1e-9 a second is an interval of 1e18 ns, which fits a signed 64-bit count (about 9.2e18), so
  // the exact time is expected.
  EXPECT_EQ(slow.Take(t0 + hours(24 * 365)), t0 + nanoseconds(1'000'000'000'000'000'000));

  // 1e-10 would need 1e19 ns, beyond that range, and the inverse of 5e-324 is not even finite. The
  // first start is still allowed; after it the answer is the clock's maximum, even when asked one
  // nanosecond before it.
  for (const double tiny : {1e-10, 1e-300, 5e-324}) {  // beyond the clock's range: waits for ever
    TRateLimiter limiter(tiny);
    EXPECT_EQ(limiter.Take(t0), std::nullopt) << tiny;
    EXPECT_EQ(limiter.Take(t0 + hours(1)), TClock::time_point::max()) << tiny;
    EXPECT_EQ(limiter.Take(TClock::time_point::max() - nanoseconds(1)), TClock::time_point::max()) << tiny;
  }
}

// --- the monitor and the workers -------------------------------------------------

TEST(Progress, LineText) {
  // 3 done in 1.2 s is 2.5 a second, and the 5 left take 5 / 2.5 = 2 s. While stopping, that word
  // takes the place of the time left.
  EXPECT_EQ(ProgressText({3, 1, 8, 1.2, false}), "3/8 done, 1 failed, 2.5/s, 0:02 left");
  EXPECT_EQ(ProgressText({8, 0, 8, 2, true}), "8/8 done, 0 failed, 4.0/s, stopping");
  // With no time elapsed and nothing done there is no speed to estimate from, so the time left is
  // omitted rather than divided out of zero.
  EXPECT_EQ(ProgressText({0, 0, 5, 0, false}), "0/5 done, 0 failed, 0.0/s");
  EXPECT_EQ(Duration(59.4), "0:59");
  // 3725 s is 3600 + 2 * 60 + 5; hours appear only when there are some. Negative and huge values
  // give "?" because no sensible clock time, or integer, can hold them.
  EXPECT_EQ(Duration(3725), "1:02:05");
  EXPECT_EQ(Duration(-1), "?");
  EXPECT_EQ(Duration(1e300), "?");
}

// The stop signals blocked in this thread (and the threads it starts) for
// a test, as the run blocks them; anything still pending is taken after.
class StopSignalsBlocked : public ::testing::Test {
 protected:
  // Threads inherit the mask of the thread that starts them, so blocking here has to come before a
  // test creates its pool or monitor.
  void SetUp() override {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, &previous_);
  }
  void TearDown() override {
    // Must come before the mask is restored: a stop signal still pending would be delivered at
    // that moment, and its default action ends the test process.
    TakePendingStopSignals();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  sigset_t previous_;
};

// What the workers' tokens say, each read on its worker.
std::vector<bool> TokensCancelled(TWorkerPool& pool) {
  std::mutex mutex;
  std::vector<bool> cancelled(pool.Size());
  pool.Run([&](std::size_t slot, const std::shared_ptr<tarvik::TCancelToken>& token) {
    // std::vector<bool> packs its elements into shared words, so even writes to different slots
    // would race without the lock.
    std::lock_guard lock(mutex);
    cancelled[slot] = token->Cancelled();
  });
  return cancelled;
}

TEST_F(StopSignalsBlocked, FirstSignalStopsSecondCancelsTheTickTakesNone) {
  tarvik::TCancelToken stop;
  TWorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  bool tickTakesStopSignals = false;
  TSignalMonitor monitor(
      stop, pool,
      [&] {
        sigset_t mask;
        // With a null set pthread_sigmask changes nothing and only reads the mask of the thread
        // the tick runs on.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        std::lock_guard lock(mutex);
        // Collected over all ticks: a single one that runs with SIGINT or SIGTERM unblocked leaves
        // the flag set.
        tickTakesStopSignals |= !sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM);
        ++ticks;
        ticked.notify_all();
      },
      std::chrono::milliseconds(1));
  raise(SIGTERM);  // pending before the start: taken at the start
  monitor.Start();
  // The first signal cancels only the stop token. The workers' own tokens stay untouched, so what
  // is under way can finish.
  EXPECT_TRUE(stop.Cancelled());
  EXPECT_EQ(monitor.Signal(), SIGTERM);
  EXPECT_EQ(TokensCancelled(pool), (std::vector<bool>{false, false, false}));
  // The second signal cancels the workers too, but Signal() keeps the first, as the exit status is
  // derived from one signal.
  raise(SIGINT);  // the handler runs on this thread before raise returns
  EXPECT_EQ(monitor.Signal(), SIGTERM);
  EXPECT_EQ(TokensCancelled(pool), (std::vector<bool>{true, true, true}));
  {
    std::unique_lock lock(mutex);
    // Waiting for two ticks shows that the timer repeats and does not fire just once; the wait
    // releases the mutex that the tick needs.
    ticked.wait(lock, [&] { return ticks >= 2; });
  }
  // Zero says that no further stop signal was pending when the monitor ended; those already
  // handled are reported by Signal().
  EXPECT_EQ(monitor.Stop(), 0);
  EXPECT_FALSE(tickTakesStopSignals);
  // The handler is gone and the signals blocked again: one now is pending.
  struct sigaction now {};
  // A null new action makes this a pure query of the handler in place.
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Blocked again, the signal stays pending and does not reach the monitor, whose Signal() is
  // unchanged. Taking it here also leaves nothing for TearDown.
  raise(SIGINT);
  EXPECT_EQ(monitor.Signal(), SIGTERM);
  EXPECT_EQ(TakePendingStopSignals(), SIGINT);
}

TEST_F(StopSignalsBlocked, ASignalAfterTheHandlersEndStillCounts) {
  tarvik::TCancelToken stop;
  TWorkerPool pool(1);
  int ticks = 0;
  {
    TSignalMonitor monitor(stop, pool, [&] { ++ticks; });
    raise(SIGINT);  // pending, and the monitor never started
    // No handler ever ran, so Signal() stays 0 and the stop token is not cancelled. The pending
    // signal is told only by Stop's return value, which a caller therefore has to look at as well.
    EXPECT_EQ(monitor.Stop(), SIGINT);
    EXPECT_EQ(monitor.Signal(), 0);
  }
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(stop.Cancelled());
  raise(SIGTERM);
  raise(SIGINT);
  // One call takes everything that is pending and returns one of the signals; the second call
  // finding none shows that the other was not left behind.
  const int first = TakePendingStopSignals();
  EXPECT_TRUE(first == SIGTERM || first == SIGINT) << first;  // the kernel's order
  EXPECT_EQ(TakePendingStopSignals(), 0);
}

// The workers wait for one another and then for cancellation, so all four have to be running at
// the same time; a pool that ran slots in turn would hang here.
TEST(Workers, FirstOnTheCallerEachOtherOnItsOwnThreadCancelledTogether) {
  TWorkerPool pool(4);
  std::mutex mutex;
  std::set<std::size_t> slots;
  std::set<std::thread::id> threads;
  std::thread::id first;
  std::thread canceller;
  pool.Run([&](std::size_t slot, const std::shared_ptr<tarvik::TCancelToken>& token) {
    {
      std::lock_guard lock(mutex);
      slots.insert(slot);
      threads.insert(std::this_thread::get_id());
      if (slot == 0) first = std::this_thread::get_id();
      // The last worker to arrive starts the canceller, so no token is cancelled before every slot
      // has been entered. CancelAll runs on a thread outside the pool, as it must be callable
      // while Run is in progress.
      if (slots.size() == 4) canceller = std::thread([&] { pool.CancelAll(); });
    }
    // Each waits for its own token, as an exchange does.
    pollfd p{token->Fd(), POLLIN, 0};
    while (!token->Cancelled()) poll(&p, 1, 1000);
  });
  // Run can return before the canceller has finished with the pool, and destroying a thread object
  // that was not joined would end the process.
  canceller.join();
  EXPECT_EQ(slots, (std::set<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(threads.size(), 4u);
  // Slot 0 runs on the thread that called Run, so a pool of four needs only three more.
  EXPECT_EQ(first, std::this_thread::get_id());

  // With no slots Run must return without calling the function, not even on the caller.
  TWorkerPool none(0);
  none.Run([](std::size_t, const std::shared_ptr<tarvik::TCancelToken>&) { ADD_FAILURE() << "ran"; });
}

// The threads are started as a tree, by the workers themselves: whatever
// the count, every slot runs once, on a thread of its own, and Run returns
// only after the last.
TEST(Workers, EverySlotOfATreeOfThreadsRunsOnceBeforeRunReturns) {
  // Counts below, at and between powers of two, so that full and partly filled trees are both
  // covered.
  for (const std::size_t n : {1u, 2u, 3u, 7u, 8u, 13u, 32u}) {
    TWorkerPool pool(n);
    std::mutex mutex;
    std::vector<int> runs(n, 0);
    std::set<std::thread::id> threads;
    std::atomic<std::size_t> finished = 0;
    pool.Run([&](std::size_t slot, const std::shared_ptr<tarvik::TCancelToken>&) {
      {
        std::lock_guard lock(mutex);
        // The slot is checked before it is used as an index. The assertion leaves only this
        // lambda, and the counts checked after Run then fail as well.
        ASSERT_LT(slot, n);
        ++runs[slot];
        threads.insert(std::this_thread::get_id());
      }
      // Slots 1, 4, 7 and so on sleep outside the lock, so they finish late without holding up the
      // others. If Run returned early, finished would still be below n.
      if (slot % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow one
      ++finished;
    });
    EXPECT_EQ(finished, n) << n << " slots";
    EXPECT_EQ(runs, std::vector<int>(n, 1)) << n << " slots";
    EXPECT_EQ(threads.size(), n) << n << " slots";
  }
}

}  // namespace
