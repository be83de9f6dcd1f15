// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_plan.h"

#include <algorithm>

#include "send/send_core.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kIntentOnly =
    "the run that sent it stopped while the request may have been on its way; the gateway may have it";

// For each record (by index), its last journal entry or null.  Records
// come in file order, so their lines rise and an entry's record is found
// by bisection; journals are written mostly in file order, so the record
// of the last entry and the one after it are tried first.
std::vector<const TJournalEntry*> LastEntryOfEach(const std::vector<TBatchRecord>& records,
                                                  const std::vector<TJournalEntry>& earlier) {
  std::vector<const TJournalEntry*> last(records.size(), nullptr);
  if (records.empty()) return last;
  std::vector<std::size_t> order;  // record indexes by line, for records not in line order
  const bool sorted = std::is_sorted(records.begin(), records.end(),
                                     [](const TBatchRecord& a, const TBatchRecord& b) { return a.Line < b.Line; });
  if (!sorted) {
    order.resize(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return records[a].Line < records[b].Line; });
  }
  const auto lineAt = [&](std::size_t k) { return records[sorted ? k : order[k]].Line; };
  std::size_t previous = 0;  // where the last entry's record was found
  for (const TJournalEntry& entry : earlier) {
    std::size_t k = previous;
    if (lineAt(k) != entry.Line) {
      if (k + 1 < records.size() && lineAt(k + 1) == entry.Line) {
        ++k;
      } else {
        std::size_t lo = 0, hi = records.size();
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          if (lineAt(mid) < entry.Line) lo = mid + 1;
          else hi = mid;
        }
        if (lo == records.size() || lineAt(lo) != entry.Line) continue;
        k = lo;
      }
    }
    last[sorted ? k : order[k]] = &entry;
    previous = k;
  }
  return last;
}

}  // namespace

bool Accepted(std::string_view body, const std::optional<std::string>& successReply) {
  return !successReply || IsSuccessReply(body, *successReply);
}

TBatchPlan PlanBatch(const std::vector<TBatchRecord>& records, const std::vector<TJournalEntry>& earlier,
                     const TPlanRules& rules) {
  const std::vector<const TJournalEntry*> last = LastEntryOfEach(records, earlier);
  TBatchPlan plan;
  const auto settle = [&](std::size_t i, TOutcome outcome, std::string text, bool earlierRun) {
    plan.Settled.push_back({i, {outcome, std::move(text), earlierRun}});
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TBatchRecord& record = records[i];
    if (!record.Problem.empty()) {
      settle(i, TOutcome::Invalid, record.Problem, false);
      continue;
    }
    const TJournalEntry* entry = last[i];
    if (!entry) {
      plan.ToSend.push_back(i);
      continue;
    }
    switch (entry->Kind) {
      case TEntryKind::NotSent:
        plan.ToSend.push_back(i);
        break;
      case TEntryKind::Sent:
        if (Accepted(entry->Text, rules.SuccessReply)) settle(i, TOutcome::Sent, ReplyLogLine(entry->Text), true);
        else if (rules.ResendRejected) plan.ToSend.push_back(i);
        else settle(i, TOutcome::Rejected, ReplyLogLine(entry->Text), true);
        break;
      case TEntryKind::Uncertain:
      case TEntryKind::Intent:
        if (rules.ResendUncertain) plan.ToSend.push_back(i);
        else
          settle(i, TOutcome::Uncertain,
                 entry->Kind == TEntryKind::Uncertain ? entry->Text : std::string(kIntentOnly), true);
        break;
    }
  }
  return plan;
}

}  // namespace tarvik::cli
