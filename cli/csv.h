// SPDX-License-Identifier: Apache-2.0
// RFC 4180 CSV: records of fields separated by commas, a field in double
// quotes may hold commas, line breaks and quotes (written twice).  Reading is
// a pure function of the bytes, so every malformed case has a line number.
//
// Strategy: one pass over the bytes with three states (field start, inside
// an unquoted field, inside a quoted field).  Records end at LF or CR LF (a
// lone CR too, as old spreadsheets write it); line numbers count those
// line ends, including the ones inside quoted fields, so a record is known
// by the line it starts on, as an editor shows it.  A line that is wholly
// empty between records is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

struct TCsvRecord {
  std::size_t Line = 0;  // 1-based line on which the record starts
  std::vector<std::string> Fields;
};

// A malformed file: what() names the line ("line 7: ...").
class ECsvError : public std::runtime_error {
 public:
  ECsvError(std::size_t line, const std::string& what);
  std::size_t Line() const { return line_; }

 private:
  std::size_t line_;
};

// A record as ForEachCsvRecord hands it out: each field where it lies in
// the bytes, or (a quoted field with a doubled quote) in the reader's own
// storage, valid until `take` returns.
struct TCsvRow {
  std::size_t Line = 0;
  std::vector<std::string_view> Fields;
};

// Every record of `bytes`, in order.  Throws ECsvError for a quote inside
// an unquoted field, text after a closing quote, a quoted field that never
// ends, or a field longer than maxFieldBytes.
std::vector<TCsvRecord> ParseCsv(std::string_view bytes, std::uint64_t maxFieldBytes = UINT64_MAX);
// The same, each record handed to `take` as it is read, its fields not
// copied, so that a large file is not held a second time as records of
// fields.  A malformed file throws after the records before the fault were
// taken.
void ForEachCsvRecord(std::string_view bytes, const std::function<void(const TCsvRow&)>& take,
                      std::uint64_t maxFieldBytes = UINT64_MAX);

// One field as CSV: quoted when it holds a comma, a quote, CR or LF, or
// starts or ends with a space; as it is otherwise.
std::string CsvField(std::string_view field);

}  // namespace tarvik::cli
