// SPDX-License-Identifier: Apache-2.0
// Batch mode's byte-level parts: the CSV reader, the batch records and
// their template, with no gateway (the journal has tests of its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/batch_input.h"
#include "cli/csv.h"

namespace {

using namespace tarvik::cli;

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

}  // namespace
