// SPDX-License-Identifier: Apache-2.0
#include "cli/csv.h"

#include <array>

namespace tarvik::cli {
namespace {

// The bytes that end a run of an unquoted field: a comma, a quote, CR, LF.
constexpr std::array<bool, 256> kUnquotedEnd = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {',', '"', '\r', '\n'}) table[c] = true;
  return table;
}();

}  // namespace

ECsvError::ECsvError(std::size_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

void ForEachCsvRecord(std::string_view bytes, const std::function<void(TCsvRecord&)>& take,
                      std::uint64_t maxFieldBytes) {
  TCsvRecord record;
  std::string field;
  std::size_t line = 1;
  std::size_t quoteLine = 0;  // where the open quoted field began
  enum class TState { FieldStart, Unquoted, Quoted, AfterQuote } state = TState::FieldStart;
  bool recordOpen = false;  // some byte of the current record was seen

  const auto checkField = [&] {
    if (field.size() > maxFieldBytes)
      throw ECsvError(record.Line, "a field longer than " + std::to_string(maxFieldBytes) + " bytes");
  };
  const auto endField = [&] {
    checkField();
    record.Fields.push_back(std::move(field));
    field.clear();
  };
  const auto endRecord = [&] {
    if (recordOpen) {
      endField();
      take(record);
    }
    record.Line = 0;
    record.Fields.clear();  // its storage serves the next record
    recordOpen = false;
    state = TState::FieldStart;
  };
  // A line end at i (LF, CR LF or CR); returns its length, 0 when none.
  const auto lineEnd = [&](std::size_t i) -> std::size_t {
    if (bytes[i] == '\n') return 1;
    if (bytes[i] == '\r') return i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 2 : 1;
    return 0;
  };

  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (state == TState::Quoted) {
      if (c == '"') {
        if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
          field += '"';
          i += 2;
        } else {
          state = TState::AfterQuote;
          ++i;
        }
        continue;
      }
      // A run of plain bytes at once: large quoted messages are the point.
      std::size_t end = i;
      while (end < bytes.size() && bytes[end] != '"') {
        if (bytes[end] == '\n' || (bytes[end] == '\r' && (end + 1 >= bytes.size() || bytes[end + 1] != '\n')))
          ++line;
        ++end;
      }
      field.append(bytes.substr(i, end - i));
      checkField();
      i = end;
      continue;
    }

    if (const std::size_t eol = lineEnd(i)) {
      endRecord();
      ++line;
      i += eol;
      continue;
    }
    if (!recordOpen) {
      record.Line = line;
      recordOpen = true;
    }
    if (c == ',') {
      endField();
      state = TState::FieldStart;
      ++i;
      continue;
    }
    switch (state) {
      case TState::FieldStart:
        if (c == '"') {
          state = TState::Quoted;
          quoteLine = line;
          ++i;
          continue;
        }
        state = TState::Unquoted;
        [[fallthrough]];
      case TState::Unquoted: {
        if (c == '"') throw ECsvError(line, "a quote inside a field that does not start with one");
        std::size_t end = i;
        while (end < bytes.size() && !kUnquotedEnd[static_cast<unsigned char>(bytes[end])]) ++end;
        field.append(bytes.substr(i, end - i));
        i = end;
        continue;
      }
      case TState::AfterQuote:
        throw ECsvError(line, "text after the closing quote of a field");
      case TState::Quoted:
        break;
    }
  }
  if (state == TState::Quoted) throw ECsvError(quoteLine, "a quoted field that never ends");
  endRecord();
}

std::vector<TCsvRecord> ParseCsv(std::string_view bytes, std::uint64_t maxFieldBytes) {
  std::vector<TCsvRecord> records;
  ForEachCsvRecord(bytes, [&](TCsvRecord& record) { records.push_back(std::move(record)); }, maxFieldBytes);
  return records;
}

std::string CsvField(std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quote) return std::string(field);
  std::string out;
  out.reserve(field.size() + 2);
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarvik::cli
