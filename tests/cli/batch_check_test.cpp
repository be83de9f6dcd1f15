// SPDX-License-Identifier: Apache-2.0
// A batch judged before it is sent: each message measured as it goes out,
// the duplicates found (also when every fingerprint collides), the
// summary's segment figures, and what the user is told about a journal of
// another version of the batch file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/batch_check.h"
#include "cli/batch_input.h"
#include "cli/journal_advice.h"

namespace {

using namespace tarvik;
using namespace tarvik::cli;

TEST(BatchCheck, MessagesAreMeasuredAsTheyGoOut) {
  const struct {
    const char* Name;
    std::string Message;
    std::string Outgoing;
    TSmsEncoding Encoding;
    std::size_t Units, Segments;
  } rows[] = {
      {"plain", "hello", "hello", TSmsEncoding::Gsm7, 5, 1},
      {"trimmed", " \t hello\r\n", "hello", TSmsEncoding::Gsm7, 5, 1},
      {"lone LF widened to CR LF", "a\nb", "a\r\nb", TSmsEncoding::Gsm7, 4, 1},
      {"lone CR widened to CR LF", "a\rb", "a\r\nb", TSmsEncoding::Gsm7, 4, 1},
      {"CR LF kept", "a\r\nb", "a\r\nb", TSmsEncoding::Gsm7, 4, 1},
      {"a lone CR far in", std::string(40, 'a') + "\rb", std::string(40, 'a') + "\r\nb", TSmsEncoding::Gsm7, 43, 1},
      // 160 septets as written, 161 once the line break is widened.
      {"widening crosses 160", std::string(79, 'a') + "\n" + std::string(80, 'a'),
       std::string(79, 'a') + "\r\n" + std::string(80, 'a'), TSmsEncoding::Gsm7, 161, 2},
      {"trimmed back to 160", std::string(160, 'a') + "\n\n", std::string(160, 'a'), TSmsEncoding::Gsm7, 160, 1},
      {"Chinese", "您好，王伟", "您好，王伟", TSmsEncoding::Ucs2, 5, 1},
      {"malformed UTF-8 as U+FFFD", "a\xFF", "a\xEF\xBF\xBD", TSmsEncoding::Ucs2, 2, 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OutgoingMessage(row.Message), row.Outgoing) << row.Name;
    const TSmsSize size = OutgoingSize(row.Message);
    EXPECT_EQ(size.Encoding, row.Encoding) << row.Name;
    EXPECT_EQ(size.Units, row.Units) << row.Name;
    EXPECT_EQ(size.Segments, row.Segments) << row.Name;
  }

  const std::string long161(161, 'a');
  std::vector<TBatchRecord> records = {{2, "1", long161, ""}, {3, "", "x", "the recipient is empty"}};
  MeasureRecords(records);
  EXPECT_EQ(records[0].Size.Segments, 2u);
  EXPECT_EQ(records[0].Size.Characters, 161u);
  EXPECT_EQ(records[1].Size.Characters, 0u);  // invalid: not measured
}

// A batch read from valid UTF-8 is measured without each message checked
// again; one whose text or template is not valid still has each malformed
// part counted as the U+FFFD it goes out as.
TEST(BatchCheck, ReadMessagesAreMeasuredAsTheyGoOut) {
  const struct {
    const char* Name;
    std::string Csv;
    std::optional<std::string> Template;
  } rows[] = {
      {"valid", "tel,message\n1,\"您好, \"\"王伟\"\"\"\n2,hi\n", std::nullopt},
      {"valid with a template", "tel,name\n1,王伟\n2,\"A\nB\"\n", std::string("您好{name}，{{x}}")},
      {"a malformed field", "tel,message\n1,ok\n2,a\xE4\xBD\n", std::nullopt},
      {"a malformed template", "tel,name\n1,王伟\n", std::string("\xE4{name}\xBD")},
      {"a malformed value in a template", "tel,name\n1,\xFF\n", std::string("您好{name}")},
  };
  for (const auto& row : rows) {
    TBatch batch = ReadBatch(row.Csv, row.Template);
    std::vector<TBatchRecord>& records = batch.Records;
    MeasureRecords(records);
    for (const TBatchRecord& record : records) {
      const TSmsSize want = OutgoingSize(record.Message);
      EXPECT_EQ(record.Size.Encoding, want.Encoding) << row.Name << " line " << record.Line;
      EXPECT_EQ(record.Size.Characters, want.Characters) << row.Name << " line " << record.Line;
      EXPECT_EQ(record.Size.Units, want.Units) << row.Name << " line " << record.Line;
    }
  }
  // Two records that differ only in malformed bytes go out alike.
  TBatch batch = ReadBatch("tel,message\n1,a\xFF\n1,a\xFE\n", std::nullopt);
  MeasureRecords(batch.Records);
  EXPECT_EQ(FindDuplicates(batch.Records).size(), 1u);
}

// Each group as its records' line numbers.
std::vector<std::vector<std::size_t>> Lines(const std::vector<TBatchRecord>& records,
                                            const std::vector<TDuplicateGroup>& groups) {
  std::vector<std::vector<std::size_t>> lines;
  for (const TDuplicateGroup& group : groups) {
    lines.emplace_back();
    for (const std::size_t index : group.Indexes) lines.back().push_back(records[index].Line);
  }
  return lines;
}

TEST(BatchCheck, ALargeBatchIsMeasuredAndSearchedInPartsAsAWhole) {
  // Enough records for the work to go in parts on several threads: each
  // record measured as alone, and duplicates found across the parts.
  constexpr std::size_t kRecords = 72000;  // half of it a multiple of the six messages
  const std::string messages[] = {"hello", "a\nb", "您好，王伟", std::string(170, 'z'), " padded \r\n", "a\xFF"};
  std::vector<TBatchRecord> records;
  std::deque<std::string> tels;  // the records' recipients lie here
  for (std::size_t i = 0; i < kRecords; ++i) {
    // Record i and record i + kRecords / 2 send one text to one recipient
    // for every i that is a multiple of 1000: one from each half.
    const std::size_t key = i % (kRecords / 2);
    const std::string& tel = tels.emplace_back(key % 1000 == 0 ? "dup" + std::to_string(key) : std::to_string(i));
    records.push_back({i + 2, tel, messages[i % std::size(messages)], i % 7 == 3 ? "the recipient is empty" : ""});
  }
  MeasureRecords(records);
  for (const TBatchRecord& record : records) {
    if (!record.Problem.empty()) continue;
    const TSmsSize want = OutgoingSize(record.Message);
    ASSERT_EQ(record.Size.Encoding, want.Encoding) << "line " << record.Line;
    ASSERT_EQ(record.Size.Units, want.Units) << "line " << record.Line;
    ASSERT_EQ(record.Size.Segments, want.Segments) << "line " << record.Line;
  }
  std::vector<std::vector<std::size_t>> want;
  for (std::size_t key = 0; key < kRecords / 2; key += 1000) {
    const std::size_t a = key, b = key + kRecords / 2;
    // Equal texts only where both fall on the same message; neither invalid.
    if (a % std::size(messages) != b % std::size(messages) || a % 7 == 3 || b % 7 == 3) continue;
    want.push_back({a + 2, b + 2});
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Lines(records, FindDuplicates(records)), want);
  // A fingerprint of the recipients alone, called from every part.
  const auto byTel = [](std::string_view tel, std::string_view) { return std::hash<std::string_view>{}(tel); };
  EXPECT_EQ(Lines(records, FindDuplicates(records, byTel)), want);
}

TEST(BatchCheck, DuplicatesAreTheSameTextToTheSameRecipients) {
  using TGroups = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* Name;
    std::vector<TBatchRecord> Records;
    TGroups Want;
  } rows[] = {
      {"none", {{2, "1", "a", ""}, {3, "2", "a", ""}, {4, "1", "b", ""}}, {}},
      {"the same twice", {{2, "1", "a", ""}, {3, "2", "a", ""}, {4, "1", "a", ""}}, {{2, 4}}},
      {"recipients trimmed", {{2, " 138 ", "a", ""}, {3, "138\t", "a", ""}}, {{2, 3}}},
      {"recipients as written, not as a set", {{2, "1,2", "a", ""}, {3, "2,1", "a", ""}, {4, "1, 2", "a", ""}}, {}},
      {"the text as it goes out", {{2, "1", "a\nb ", ""}, {3, "1", "a\r\nb", ""}, {4, "1", "\r\na\rb", ""}}, {{2, 3, 4}}},
      {"case counts", {{2, "1", "Hi", ""}, {3, "1", "hi", ""}}, {}},
      {"invalid records take no part",
       {{2, "1", "a", ""}, {3, "1", "a", "the record has 3 fields, the header row 2"}, {4, "1", "a", ""}},
       {{2, 4}}},
      {"groups by their first record",
       {{2, "9", "z", ""}, {3, "1", "a", ""}, {5, "1", "a", ""}, {6, "9", "z", ""}, {7, "1", "a", ""}},
       {{2, 6}, {3, 5, 7}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Lines(row.Records, FindDuplicates(row.Records)), row.Want) << row.Name;
    // With every fingerprint the same, the exact comparison alone must
    // sort the records into the same groups.
    const auto collide = [](std::string_view, std::string_view) { return std::size_t{7}; };
    EXPECT_EQ(Lines(row.Records, FindDuplicates(row.Records, collide)), row.Want) << row.Name << " (collisions)";
    // Measured, the records that go as they are are compared without
    // their outgoing text made again: the same groups.
    std::vector<TBatchRecord> measured = row.Records;
    MeasureRecords(measured);
    EXPECT_EQ(Lines(measured, FindDuplicates(measured, collide)), row.Want) << row.Name << " (measured)";
  }
  const std::vector<TBatchRecord> records = {{2, "1", "a", ""}, {3, "1", "a", ""}, {4, "1", "a", ""},
                                             {5, "2", "b", ""}, {6, "2", "b", ""}};
  EXPECT_EQ(Repeats(FindDuplicates(records)), 3u);

  // Many records, ten recipients over and over among sends of their own:
  // ten groups, whether fingerprints are all distinct, shared by a few
  // groups, or the same for every record.
  std::vector<TBatchRecord> many;
  std::deque<std::string> tels;  // the records' recipients lie here
  TGroups want(10);
  for (std::size_t i = 0; i < 600; ++i) {
    const bool repeated = i % 2 == 0;
    many.push_back({i + 2, tels.emplace_back(repeated ? std::to_string(i / 2 % 10) : "own" + std::to_string(i)), "a", ""});
    if (repeated) want[i / 2 % 10].push_back(i + 2);
  }
  const auto few = [](std::string_view tel, std::string_view) { return tel.size() % 3; };
  const auto one = [](std::string_view, std::string_view) { return std::size_t{0}; };
  EXPECT_EQ(Lines(many, FindDuplicates(many)), want);
  EXPECT_EQ(Lines(many, FindDuplicates(many, few)), want);
  EXPECT_EQ(Lines(many, FindDuplicates(many, one)), want);
}

TEST(BatchCheck, SegmentTotalNamesTheLargestMessage) {
  TSegmentTotal none;
  EXPECT_EQ(none.Summary(), "");

  TSegmentTotal total;
  total.Add(OutgoingSize("a"), 2);
  total.Add(OutgoingSize(std::string(71, 'x') + "中"), 3);  // UCS-2, 72 units: 2 segments
  total.Add(OutgoingSize(std::string(300, 'a')), 4);         // 2 segments, not larger
  total.Add(OutgoingSize("b"), 5);
  EXPECT_EQ(total.Segments, 6u);
  EXPECT_EQ(total.Summary(), "; 6 SMS segments, the largest message 2 (line 3)");

  TSegmentTotal one;
  one.Add(OutgoingSize("a"), 7);
  EXPECT_EQ(one.Summary(), "; 1 SMS segment, the largest message 1 (line 7)");
}

class JournalAdvice : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> savedTz_;
};

TEST_F(JournalAdvice, AnotherBatchSaysWhichFileWhenAndWhatWasSent) {
  TJournalScan scan;
  scan.Version = 2;
  scan.Batch = IdentifyBatch("tel,message\n1,a\n2,b\n3,c\n4,d\n");
  scan.Runs = {{"/data/old.csv", 4, 1700000000, 0}, {"/data/customers.csv", 4, 1700000100, 3}};
  scan.Entries = {{TEntryKind::Intent, 2, {}},    {TEntryKind::Sent, 2, "0"},
                  {TEntryKind::Intent, 3, {}},    {TEntryKind::Sent, 3, "9"},
                  {TEntryKind::Intent, 4, {}},    {TEntryKind::NotSent, 4, "Connection refused"},
                  {TEntryKind::Intent, 4, {}},    {TEntryKind::Intent, 5, {}},
                  {TEntryKind::Uncertain, 5, "cut"}};
  const std::string text = AnotherBatchMessage("c.journal", scan, 1700000200, std::string("0"));
  EXPECT_EQ(text,
            "the journal 'c.journal' belongs to another batch (the batch file's content has changed since the "
            "journal was written); nothing sent\n"
            "  It was written for '/data/customers.csv' as it was then (28 bytes, MD5 "
            "3391a25e9ca2becb61b08e2e98bfcc85), and last written 2023-11-14 22:16:40 +0000.\n"
            "  Of its 4 records, 1 sent, 1 rejected, 0 not sent and 2 uncertain.\n"
            "  To send this version as a new batch, give it a journal of its own (--journal NEW). Or, once the run "
            "of the old version is known to be over (nothing of it left to send or resend), remove 'c.journal' and "
            "run again.");

  // Without a success reply every answer counts as sent; records with no
  // entry were never started.
  scan.Entries.resize(4);
  const std::string anyReply = AnotherBatchMessage("c.journal", scan, 1700000200, std::nullopt);
  EXPECT_NE(anyReply.find("\n  Of its 4 records, 2 sent, 2 not sent and 0 uncertain.\n"), std::string::npos)
      << anyReply;

  // A first-layout journal names no file; one from standard input says so.
  TJournalScan old;
  old.Version = 1;
  old.Batch = scan.Batch;
  old.Entries = {{TEntryKind::Sent, 2, "0"}};
  const std::string layout1 = AnotherBatchMessage("j", old, 0, std::nullopt);
  EXPECT_NE(layout1.find("\n  It was written for a batch as it was then (28 bytes, MD5 "), std::string::npos) << layout1;
  EXPECT_NE(layout1.find("last written 1970-01-01 00:00:00 +0000."), std::string::npos) << layout1;
  EXPECT_NE(layout1.find("\n  It holds 1 sent, 0 not sent and 0 uncertain.\n"), std::string::npos) << layout1;
  old.Runs = {{"", 1, 1, 0}};
  EXPECT_NE(AnotherBatchMessage("j", old, 0, std::nullopt).find("written for a batch from standard input as it was"),
            std::string::npos);
}

// A dry run reads the journal as a run would, and leaves it as it was:
// never created, repaired, locked against a run, or touched.
TEST(PeekJournal, ReadsWithoutCreatingRepairingOrLocking) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tarvik-peek-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "b.csv.journal").string();
  const TBatchIdentity batch = IdentifyBatch("tel,message\n1,a\n2,b\n");
  const auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(PeekJournal(path, batch), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(PeekJournal((dir / "no-folder" / "j").string(), batch), EJournalWriteError);  // a run could not create it

  {
    TJournal journal(path, batch, {"b.csv", 2});
    journal.Append({TEntryKind::Intent, 2, ""});
    journal.Append({TEntryKind::Sent, 2, "0"});
    EXPECT_THROW(PeekJournal(path, batch), EJournalRefused);  // in use by a run
  }
  // A torn tail, which a run would cut off.
  std::ofstream(path, std::ios::binary | std::ios::app) << "\x01\x02\x03";
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string written = bytes();

  const std::optional<TJournalScan> scan = PeekJournal(path, batch);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->Entries, (std::vector<TJournalEntry>{{TEntryKind::Intent, 2, ""}, {TEntryKind::Sent, 2, "0"}}));
  EXPECT_EQ(bytes(), written);
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  TJournal run(path, batch);  // the peek left no lock behind
  EXPECT_EQ(run.TornBytes(), 3u);

  try {
    PeekJournal((dir / "other").string(), batch);  // absent: fine
    std::ofstream(dir / "other", std::ios::binary) << EncodeHeader(IdentifyBatch("tel\n9\n"));
    PeekJournal((dir / "other").string(), batch);
    ADD_FAILURE() << "another batch's journal was taken";
  } catch (const EJournalOfAnotherBatch& e) {
    EXPECT_EQ(e.Scan().Batch, IdentifyBatch("tel\n9\n"));
  }
  fs::remove_all(dir);
}

}  // namespace
