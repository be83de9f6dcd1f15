// SPDX-License-Identifier: Apache-2.0
#include "cli/csv.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik::cli {
namespace {

// The bytes that end a run of an unquoted field: a comma, a quote, CR, LF.
constexpr std::array<bool, 256> kUnquotedEnd = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {',', '"', '\r', '\n'}) table[c] = true;
  return table;
}();

// The end of the run of an unquoted field's bytes from `i`: the first
// byte of kUnquotedEnd, or the end.  Sixteen bytes at a time where as many
// are left (SSE2, which every x86-64 has).
std::size_t UnquotedRunEnd(std::string_view bytes, std::size_t i) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
  for (; bytes.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i end = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (const int mask = _mm_movemask_epi8(end)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < bytes.size() && !kUnquotedEnd[static_cast<unsigned char>(bytes[i])]) ++i;
  return i;
}

}  // namespace

ECsvError::ECsvError(std::size_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

void ForEachCsvRecord(std::string_view bytes, const std::function<void(const TCsvRow&)>& take,
                      std::uint64_t maxFieldBytes) {
  TCsvRow record;
  // A field is where it lies in `bytes` while its parts follow each other
  // there (always, but for a quoted field with a doubled quote); such a
  // field is copied to the end of `own` and goes on there.
  struct TSpan {
    bool Own = false;
    std::size_t At = 0, Size = 0;
  };
  TSpan field;
  std::vector<TSpan> spans;  // the record's fields before this one
  std::string own;
  std::size_t line = 1;
  std::size_t quoteLine = 0;  // where the open quoted field began
  enum class TState { FieldStart, Unquoted, Quoted, AfterQuote } state = TState::FieldStart;
  bool recordOpen = false;  // some byte of the current record was seen

  // The field goes on with bytes[at, at + size).
  const auto append = [&](std::size_t at, std::size_t size) {
    if (size == 0) return;
    if (!field.Own && field.Size == 0) {
      field.At = at;
    } else if (field.Own || field.At + field.Size != at) {
      if (!field.Own) {
        own.append(bytes.substr(field.At, field.Size));
        field.Own = true;
        field.At = own.size() - field.Size;
      }
      own.append(bytes.substr(at, size));
    }
    field.Size += size;
  };
  const auto checkField = [&] {
    if (field.Size > maxFieldBytes)
      throw ECsvError(record.Line, "a field longer than " + std::to_string(maxFieldBytes) + " bytes");
  };
  const auto endField = [&] {
    checkField();
    spans.push_back(field);
    field = {};
  };
  const auto endRecord = [&] {
    if (recordOpen) {
      endField();
      record.Fields.clear();  // its storage serves the next record
      for (const TSpan& span : spans)
        record.Fields.push_back(span.Own ? std::string_view(own).substr(span.At, span.Size)
                                         : bytes.substr(span.At, span.Size));
      take(record);
    }
    record.Line = 0;
    spans.clear();
    own.clear();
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
          append(i, 1);  // the first of the two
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
      append(i, end - i);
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
        const std::size_t end = UnquotedRunEnd(bytes, i);
        append(i, end - i);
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
  ForEachCsvRecord(bytes, [&](const TCsvRow& row) {
    TCsvRecord& record = records.emplace_back();
    record.Line = row.Line;
    record.Fields.assign(row.Fields.begin(), row.Fields.end());
  }, maxFieldBytes);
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
