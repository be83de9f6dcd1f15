// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to batch mode's readers: the CSV parser, the batch
// records with a template, and the journal scanner.
//
// Checks: the CSV either parses or raises ECsvError; what parses is written
// back field by field and parses to the same records.  The journal either
// scans or is refused; what scans is, re-encoded, exactly its valid prefix,
// and no entry is read from bytes past it; a torn tail with a whole record
// after it is damage.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/batch_input.h"
#include "cli/csv.h"
#include "cli/journal.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tarvik::cli;

void CheckCsv(std::string_view bytes) {
  std::vector<TCsvRecord> records;
  try {
    records = ParseCsv(bytes);
  } catch (const ECsvError& e) {
    FUZZ_CHECK(e.Line() >= 1);
    return;
  }
  std::string written;
  std::size_t line = 0;
  for (const TCsvRecord& record : records) {
    FUZZ_CHECK(record.Line > line);  // records start on later and later lines
    line = record.Line;
    FUZZ_CHECK(!record.Fields.empty());
    if (record.Fields.size() == 1 && record.Fields[0].empty()) {
      written += "\"\"";  // a bare empty line would be skipped
    } else {
      for (std::size_t i = 0; i < record.Fields.size(); ++i) {
        if (i) written += ',';
        written += CsvField(record.Fields[i]);
      }
    }
    written += "\r\n";
  }
  const std::vector<TCsvRecord> again = ParseCsv(written);
  FUZZ_CHECK(again.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) FUZZ_CHECK(again[i].Fields == records[i].Fields);

  try {
    const TBatch batch = ReadBatch(std::string(bytes), std::string("m {tel} {{x}}"));
    FUZZ_CHECK(batch.Records.size() + 1 == records.size());
  } catch (const EBatchError&) {
  }
}

void CheckJournal(std::string_view bytes) {
  TJournalScan scan;
  try {
    scan = ScanJournal(bytes);
  } catch (const EJournalDamaged& e) {
    FUZZ_CHECK(e.Offset() < bytes.size());
    return;
  } catch (const EJournalRefused&) {
    return;
  }
  FUZZ_CHECK(scan.ValidBytes <= bytes.size());
  if (!scan.Batch) {
    FUZZ_CHECK(scan.ValidBytes == 0 && scan.Entries.empty() && scan.Runs.empty());
    return;
  }
  FUZZ_CHECK(EncodeJournal(scan) == bytes.substr(0, scan.ValidBytes));
  // What was taken as a torn tail is damage once a whole record follows it.
  if (scan.ValidBytes < bytes.size()) {
    const std::string more =
        std::string(bytes) + EncodeEntry({TEntryKind::Intent, 1, ""}, scan.Records, scan.Version);
    bool damaged = false;
    try {
      ScanJournal(more);
    } catch (const EJournalDamaged&) {
      damaged = true;
    } catch (const EJournalRefused&) {
    }
    FUZZ_CHECK(damaged);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckCsv(bytes);
  CheckJournal(bytes);
  // A valid journal head in front, in either layout, so that the entries'
  // parsing is reached.
  for (const int version : {kJournalVersion, 1})
    CheckJournal(EncodeHeader(IdentifyBatch("tel\n1\n"), version) + std::string(bytes));
  return 0;
}
