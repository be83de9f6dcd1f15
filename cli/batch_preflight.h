// SPDX-License-Identifier: Apache-2.0
// What stops a batch before anything is sent, and the dry run that stops
// there and shows what a real run would send.
//
// Strategy: a real run and a dry run take the same steps up to the
// journal.  The records' problems (invalid records, duplicates) are listed
// once, each a refusal unless its option lets it pass; a real run refuses
// with all of them at once.  A dry run reads the journal without touching
// it (PeekJournal), makes the plan a real run would make, shows it record by
// record with each message's size, and then says what a real run would
// refuse: its exit status is the one a real run would have before sending
// (0, or 2 for a refusal).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/usage_error.h"
#include "cli/batch_input.h"
#include "cli/batch_plan.h"
#include "cli/journal.h"
#include "send/codepage.h"
#include "send/segments.h"

namespace tarvik::cli {

// Why a real run would send nothing.
struct TRefusal {
  std::string What;  // "b.csv: 2 records are invalid"
  std::string Way;   // the option that lets it pass: "--skip-invalid sends the others"
};

struct TRecordRules {
  bool SkipInvalid = false;
  bool AllowDuplicates = false;
  bool Quiet = false;  // duplicates that are let pass are not listed
};

// Lists the invalid records (unless skipped) and each group of duplicates
// on `err` ("tarvik-sms-send: NAME: line 3: ..."), the recipients shown in
// `terminal`'s charset when given; returns the refusals.
std::vector<TRefusal> CheckRecords(const std::vector<TBatchRecord>& records, const TRecordRules& rules, const std::string& batchName,
                                   const std::optional<TCodePage>& terminal, std::ostream& err);

// A real run's refusal: one line per reason, each "...; nothing sent (WAY)".
EUsageError Refusal(const std::vector<TRefusal>& refusals);

// In a catch block around opening or peeking at the journal: the journal's
// refusal rethrown as the usage error the user sees (for a journal of
// another batch, which file it was written for, what it holds and the ways
// forward).
[[noreturn]] void RethrowJournalRefusal(const std::string& journalPath, const std::optional<std::string>& successReply);

// The fields of what would be sent: characters, encoding, segments and the
// message as it goes out (escaped as the report escapes), tab-separated.
void AppendSizeFields(std::string& out, const TSmsSize& size, std::string_view outgoing);
// One record's line of a dry run's plan, with its LF: line number,
// recipients, what a real run does with it ("send", or the outcome that an
// earlier run settled it with), then AppendSizeFields; an invalid record
// has "-" for its sizes and its problem for the message.
void AppendPlanLine(std::string& out, const TBatchRecord& record, std::string_view action);

struct TDryRun {
  std::string JournalPath;
  TBatchIdentity Identity;
  TPlanRules Rules;
  std::vector<TRefusal> Refusals;  // found before the journal
  std::optional<TCodePage> Terminal;
  std::string Endpoint;  // the gateway's URL, for the summary
  bool Quiet = false;
};

// Reads the journal, writes the plan to `out` and the summary and the
// refusals to `err`; returns the exit status.  Throws EUsageError for a
// journal that a real run would refuse.
int RunDryRun(const std::vector<TBatchRecord>& records, const TDryRun& dry, std::ostream& out, std::ostream& err);

// A single send's dry run: the trimmed recipients and AppendSizeFields on
// `out` (in `terminal`'s charset when given), and unless quiet, that
// nothing was sent, on `err`.  Returns the exit status.
int WriteSingleDryRun(std::string_view tel, std::string_view message, const std::string& endpoint,
                      const std::optional<TCodePage>& terminal, bool quiet, std::ostream& out, std::ostream& err);

}  // namespace tarvik::cli
