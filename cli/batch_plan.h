// SPDX-License-Identifier: Apache-2.0
// Which records of a batch a run sends, and what it reports for the
// others: a pure function of the records, the journal's entries from
// earlier runs and the --resend-* options.
//
// Strategy: each record's last journal entry decides (a rerun appends a new
// intent, so the last one wins).  No entry, or "not sent": send it.  Sent
// with the success reply (or any reply when there is none): settled as
// sent.  Sent with another reply: rejected, sent again with
// --resend-rejected.  Uncertain, or an intent without an outcome (the run
// died while the request may have been on its way): uncertain, sent again
// with --resend-uncertain.  An invalid record is settled as invalid.  So
// an answered record is never sent twice and none is skipped silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"
#include "cli/batch_input.h"
#include "cli/batch_outcome.h"
#include "cli/journal.h"

namespace tarvik::cli {

struct TPlanRules {
  bool ResendUncertain = false;
  bool ResendRejected = false;
  std::optional<std::string> SuccessReply;  // none: any reply is a success
};

struct TSettledRecord {
  std::size_t Index = 0;  // into the records
  TResult Result;
  bool operator==(const TSettledRecord&) const = default;
};

struct TBatchPlan {
  std::vector<std::size_t> ToSend;       // indexes into the records, in file order
  std::vector<TSettledRecord> Settled;   // in file order
};

// What the plan decides for each record, before the settled records'
// results are made: a run makes each as it reports it (SettledResult), so
// that a large rerun never holds them all at once.
enum class TFate : unsigned char { Send, Invalid, Sent, Rejected, Uncertain };
// A record's last journal entry, its text where the entries lie.
struct TLastEntry {
  const char* Text = nullptr;
  std::uint32_t Size = 0;  // a record's payload has a 32-bit length
  TEntryKind Kind = TEntryKind::Intent;
  bool Found = false;  // the record has an entry
  std::string_view View() const { return {Text, Size}; }
};
// By record, in one large block (a rerun's table of megabytes).
using TLastEntries = std::vector<TLastEntry, TLargeAllocator<TLastEntry>>;
// The last reply body a settled record's result was made for, and its
// line: made again only for another reply (a rerun's are nearly all alike).
using TLastReplyLine = std::optional<std::pair<std::string, std::string>>;
struct TBatchFates {
  std::vector<TFate> Fates;  // by record
  TLastEntries Last;         // by record
  std::size_t ToSend = 0;
  mutable TLastReplyLine LastReply;  // SettledResult's; one thread at a time
};
TBatchFates PlanFates(const std::vector<TBatchRecord>& records, const TJournalEntries& earlier,
                      const TPlanRules& rules);
// The result of record `index`, whose fate is not Send.
TResult SettledResult(const TBatchFates& fates, const std::vector<TBatchRecord>& records, std::size_t index);
// The same without its text copied: the record's problem, the journal
// entry's text, or a reply line the plan holds until the next call.
TResultView SettledView(const TBatchFates& fates, const std::vector<TBatchRecord>& records, std::size_t index);
// The same with the reply line held in `last` (each thread its own).
TResultView SettledView(const TBatchFates& fates, const std::vector<TBatchRecord>& records, std::size_t index,
                        TLastReplyLine& last);

// Entries for lines that no record has are ignored.
TBatchPlan PlanBatch(const std::vector<TBatchRecord>& records, const TJournalEntries& earlier,
                     const TPlanRules& rules);

// Whether a reply body counts as accepted under `successReply`.
bool Accepted(std::string_view body, const std::optional<std::string>& successReply);

}  // namespace tarvik::cli
