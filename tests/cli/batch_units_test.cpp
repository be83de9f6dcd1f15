// SPDX-License-Identifier: Apache-2.0
// Batch mode's byte-level parts: the CSV reader, the batch records and
// their template, and the journal's reader and file, with no gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/batch_input.h"
#include "cli/csv.h"
#include "cli/journal.h"

namespace {

using namespace tarvik::cli;
namespace fs = std::filesystem;

using TRows = std::vector<std::pair<std::size_t, std::vector<std::string>>>;

TRows Rows(std::string_view bytes) {
  TRows rows;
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
      {"blank lines skipped, counted", "a\n\n\r\nb\n", {{1, {"a"}}, {4, {"b"}}}},
      {"lone CR ends a record", "a\rb\r", {{1, {"a"}}, {2, {"b"}}}},
      {"spaces kept", " a , b \n", {{1, {" a ", " b "}}}},
      {"UTF-8 passes", "张,三\n", {{1, {"张", "三"}}}},
      {"nothing", "", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(Rows(row.bytes), row.want) << row.name;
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
    try {
      ParseCsv(row.bytes);
      ADD_FAILURE() << row.name << ": no error";
    } catch (const ECsvError& e) {
      EXPECT_EQ(e.Line(), row.line) << row.name;
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
    }
  }
}

TEST(Csv, WrittenFieldsReadBack) {
  for (const std::string field : {"", "plain", "a,b", "say \"hi\"", "two\r\nlines", " edge "}) {
    const auto rows = Rows(CsvField(field) + "," + CsvField(field) + "\n");
    ASSERT_EQ(rows.size(), 1u) << field;
    EXPECT_EQ(rows[0].second, (std::vector<std::string>{field, field})) << field;
  }
  EXPECT_EQ(CsvField("plain"), "plain");
}

TEST(Batch, RecordsWithTemplateOrMessageColumn) {
  const auto records = ReadBatch("Tel , name\n1,Ann\n2,\"B, {x}\"\n", std::string("Hi {NAME} {{ok}} {tel}"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Line, 2u);
  EXPECT_EQ(records[0].Tel, "1");
  EXPECT_EQ(records[0].Message, "Hi Ann {ok} 1");
  EXPECT_EQ(records[1].Message, "Hi B, {x} {ok} 2");  // values are not templates
  EXPECT_EQ(records[1].Problem, "");

  const auto own = ReadBatch("message,tel\r\n\"a\nb\",1\r\n", std::nullopt);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Message, "a\nb");
}

TEST(Batch, RecordProblemsCarryTheirLine) {
  const auto records = ReadBatch("tel,message\n 1 , hi \n \t,hi\n2,\" \r\n\"\n3\n4,ok,extra\n", std::nullopt);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].Problem, "");
  EXPECT_EQ(records[1].Problem, "the recipient is empty");
  EXPECT_EQ(records[1].Line, 3u);
  EXPECT_EQ(records[2].Problem, "the message is empty");
  EXPECT_EQ(records[3].Line, 6u);
  EXPECT_NE(records[3].Problem.find("1 fields"), std::string::npos) << records[3].Problem;
  EXPECT_NE(records[4].Problem.find("3 fields"), std::string::npos) << records[4].Problem;
}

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
    try {
      ReadBatch(row.csv, row.message);
      ADD_FAILURE() << row.name << ": no error";
    } catch (const EBatchError& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << row.name << ": " << e.what();
    }
  }
}

TEST(Batch, CharsetAndBom) {
  EXPECT_EQ(BatchTextAsUtf8("\xEF\xBB\xBFtel\n", std::nullopt), "tel\n");
  EXPECT_EQ(BatchTextAsUtf8("tel\n\xD5\xC5\n", tarvik::TCodePage("GBK")), "tel\n张\n");
  for (const auto& [bytes, charset, line] :
       {std::tuple<std::string, const char*, const char*>{"tel\n1\n\xFF\n", nullptr, "line 3"},
        {"tel\n1\n\x81\n", "GBK", "line 3"}}) {
    try {
      std::optional<tarvik::TCodePage> cp;
      if (charset) cp.emplace(charset);
      BatchTextAsUtf8(bytes, cp);
      ADD_FAILURE() << "no error";
    } catch (const EBatchError& e) {
      EXPECT_NE(std::string(e.what()).find(line), std::string::npos) << e.what();
    }
  }
}

// --- the journal ----------------------------------------------------------

const TBatchIdentity kBatch = IdentifyBatch("tel\n1\n2\n");

std::vector<TJournalEntry> SomeEntries() {
  return {{TEntryKind::Intent, 2, ""},
          {TEntryKind::Sent, 2, "0"},
          {TEntryKind::Intent, 3, ""},
          {TEntryKind::Uncertain, 3, "Read Timeout"},
          {TEntryKind::NotSent, 4, "Socket Error # 10061\r\nConnection refused."}};
}

std::string JournalBytes(const std::vector<TJournalEntry>& entries) {
  std::string bytes = EncodeHeader(kBatch);
  for (const auto& e : entries) bytes += EncodeEntry(e);
  return bytes;
}

TEST(Journal, Crc32cKnownValue) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);  // the standard check value
}

TEST(Journal, EveryCutIsATornTailNeverAMisreading) {
  const std::vector<TJournalEntry> entries = SomeEntries();
  const std::string bytes = JournalBytes(entries);
  std::vector<std::size_t> ends = {EncodeHeader(kBatch).size()};
  for (const auto& e : entries) ends.push_back(ends.back() + EncodeEntry(e).size());
  ASSERT_EQ(ends.back(), bytes.size());

  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const TJournalScan scan = ScanJournal(std::string_view(bytes).substr(0, cut));
    std::size_t whole = 0;  // records wholly inside the cut, header first
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    EXPECT_EQ(scan.ValidBytes, whole ? ends[whole - 1] : 0) << "cut " << cut;
    EXPECT_EQ(scan.Batch.has_value(), whole > 0) << "cut " << cut;
    const std::vector<TJournalEntry> want(entries.begin(), entries.begin() + (whole ? whole - 1 : 0));
    EXPECT_EQ(scan.Entries, want) << "cut " << cut;
  }

  // Zero bytes where the file grew but the data never reached the disk.
  const TJournalScan zeros = ScanJournal(bytes + std::string(300, '\0'));
  EXPECT_EQ(zeros.Entries, entries);
  EXPECT_EQ(zeros.ValidBytes, bytes.size());
  // A last record whose bytes are wrong but whole in length.
  std::string flipped = bytes;
  flipped.back() ^= 1;
  EXPECT_EQ(ScanJournal(flipped).Entries.size(), entries.size() - 1);
}

TEST(Journal, DamageBeforeTheEndIsRefused) {
  std::string bytes = JournalBytes(SomeEntries());
  bytes[EncodeHeader(kBatch).size() + 12] ^= 0x40;  // inside the first entry
  EXPECT_THROW(ScanJournal(bytes), EJournalRefused);
  EXPECT_THROW(ScanJournal(EncodeEntry({TEntryKind::Intent, 1, ""}) + EncodeHeader(kBatch)), EJournalRefused);

  const auto last = LastEntries(SomeEntries());
  EXPECT_EQ(last.at(2).Kind, TEntryKind::Sent);
  EXPECT_EQ(last.at(3).Kind, TEntryKind::Uncertain);
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "batch.csv.journal").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(JournalFile, CreatesAppendsFromThreadsAndReopens) {
  {
    TJournal journal(path_, kBatch);
    EXPECT_TRUE(journal.Created());
    EXPECT_TRUE(journal.Earlier().empty());
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_THROW(TJournal(path_, kBatch), EJournalRefused);  // one run at a time
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < 50; ++i) journal.Append({TEntryKind::Intent, t * 1000 + i, ""});
      });
    for (auto& t : threads) t.join();
  }
  TJournal again(path_, kBatch);
  EXPECT_FALSE(again.Created());
  EXPECT_EQ(again.Earlier().size(), 400u);
  EXPECT_EQ(LastEntries(again.Earlier()).size(), 400u);
}

TEST_F(JournalFile, TornTailIsCutBeforeAppending) {
  const std::string whole = JournalBytes(SomeEntries());
  const std::string torn = EncodeEntry({TEntryKind::Sent, 9, "0"});
  std::ofstream(path_, std::ios::binary) << whole << torn.substr(0, torn.size() - 1);
  {
    TJournal journal(path_, kBatch);
    EXPECT_EQ(journal.Earlier(), SomeEntries());
    journal.Append({TEntryKind::Intent, 9, ""});
  }
  EXPECT_EQ(Bytes(), whole + EncodeEntry({TEntryKind::Intent, 9, ""}));
}

TEST_F(JournalFile, RefusesWhatIsNotThisBatchsJournal) {
  std::ofstream(path_, std::ios::binary) << JournalBytes(SomeEntries());
  try {
    TJournal journal(path_, IdentifyBatch("tel\n1\n3\n"));
    ADD_FAILURE() << "another batch's journal was taken";
  } catch (const EJournalRefused& e) {
    EXPECT_NE(std::string(e.what()).find("another batch"), std::string::npos) << e.what();
  }
  for (const std::string& other : {std::string("tel,message\n"), std::string("x")}) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << other;
    EXPECT_THROW(TJournal(path_, kBatch), EJournalRefused) << other;
    EXPECT_EQ(Bytes(), other);  // someone's file is left as it was
  }
  EXPECT_THROW(TJournal("/dev/zero", kBatch), EJournalRefused);  // would read forever
  // A header cut short right after creation is a journal that never got going.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << EncodeHeader(kBatch).substr(0, 7);
  EXPECT_TRUE(TJournal(path_, kBatch).Created());
}

}  // namespace
