// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_plan.h"

#include <algorithm>
#include <cstdint>

#include "send/send_core.h"

namespace tarvik::cli {
namespace {

// Decides for each record whether this run sends it or an earlier run has settled it. PlanFates
// pairs the records with their last journal entries and turns each pair into a fate; SettledView
// words a settled fate for the report, and PlanBatch splits the records into indexes to send and
// results that own their text. Records are known by their index throughout, so the same vector,
// unchanged, has to be passed to each call. The entries keep pointers into the journal's texts,
// which must outlive the fates.
constexpr std::string_view kIntentOnly =
    "the run that sent it stopped while the request may have been on its way; the gateway may have it";

// For each record (by index), its last journal entry or null.  Line
// numbers are looked up in a table from the first record's line to the
// last one's: records hold distinct lines, nearly one a line, so the table
// is about as long as the records; where it would be much longer (a batch
// of long quoted fields), in a list of the lines, sorted.
TLastEntries LastEntryOfEach(const std::vector<TBatchRecord>& records, const TJournalEntries& earlier) {
  constexpr std::uint32_t kNone = UINT32_MAX;
  TLastEntries last(records.size());
  if (records.empty() || earlier.empty()) return last;
  // Overwrites what was there, so the last entry in the journal's order wins: an intent followed
  // by a sent entry leaves the sent one.
  const auto keep = [&last](std::size_t i, const TJournalEntryView& entry) {
    last[i] = {entry.Text.data(), static_cast<std::uint32_t>(entry.Text.size()), entry.Kind, true};
  };
  std::size_t low = records[0].Line, high = records[0].Line;
  for (const TBatchRecord& record : records) {
    low = std::min(low, record.Line);
    high = std::max(high, record.Line);
  }
  if (high - low < 4 * records.size() && records.size() < kNone) {
    std::vector<std::uint32_t> byLine(high - low + 1, kNone);
    for (std::size_t i = 0; i < records.size(); ++i) byLine[records[i].Line - low] = static_cast<std::uint32_t>(i);
    earlier.ForEach([&](const TJournalEntryView& entry) {
      // Keeps the subtraction below from wrapping and the index inside the table.
      if (entry.Line < low || entry.Line > high) return;
      const std::uint32_t i = byLine[entry.Line - low];
      if (i != kNone) keep(i, entry);
    });
    return last;
  }
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // line, record
  lines.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) lines.emplace_back(records[i].Line, i);
  std::sort(lines.begin(), lines.end());
  earlier.ForEach([&](const TJournalEntryView& entry) {
    // Paired with 0, the smallest index, the search lands on the line's first element whatever
    // record it belongs to.
    const auto at = std::lower_bound(lines.begin(), lines.end(), std::make_pair(std::size_t{entry.Line}, std::size_t{0}));
    if (at != lines.end() && at->first == entry.Line) keep(at->second, entry);
  });
  return last;
}

}  // namespace

// Without a configured success reply, any reply counts as accepted.
bool Accepted(std::string_view body, const std::optional<std::string>& successReply) {
  return !successReply || IsSuccessReply(body, *successReply);
}

TBatchFates PlanFates(const std::vector<TBatchRecord>& records, const TJournalEntries& earlier,
                      const TPlanRules& rules) {
  TBatchFates plan;
  plan.Last = LastEntryOfEach(records, earlier);
  plan.Fates.assign(records.size(), TFate::Send);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TLastEntry& entry = plan.Last[i];
    TFate& fate = plan.Fates[i];
    // A problem in the record outranks the journal: even a record once sent is invalid if it
    // cannot be sent now.
    if (!records[i].Problem.empty()) fate = TFate::Invalid;
    else if (!entry.Found || entry.Kind == TEntryKind::NotSent) fate = TFate::Send;
    else if (entry.Kind == TEntryKind::Sent)
      fate = Accepted(entry.View(), rules.SuccessReply) ? TFate::Sent
             : rules.ResendRejected                     ? TFate::Send
                                                        : TFate::Rejected;
    else fate = rules.ResendUncertain ? TFate::Send : TFate::Uncertain;  // uncertain, or an intent alone
    if (fate == TFate::Send) ++plan.ToSend;
  }
  return plan;
}

TResultView SettledView(const TBatchFates& plan, const std::vector<TBatchRecord>& records, std::size_t index) {
  // The plan is const, yet its LastReply is changed here, so threads sharing a plan should each
  // pass a TLastReplyLine of their own to the other overload.
  return SettledView(plan, records, index, plan.LastReply);
}

TResultView SettledView(const TBatchFates& plan, const std::vector<TBatchRecord>& records, std::size_t index,
                        TLastReplyLine& last) {
  const TLastEntry& entry = plan.Last[index];
  switch (plan.Fates[index]) {
    case TFate::Invalid:
      return {TOutcome::Invalid, records[index].Problem, false};
    case TFate::Sent:
    case TFate::Rejected:
      // Consecutive records with the same reply share one converted line. The view returned below
      // points into it, so it lasts only until a call with a different reply replaces the line.
      if (!last || last->first != entry.View()) last.emplace(entry.View(), ReplyLogLine(entry.View()));
      return {plan.Fates[index] == TFate::Sent ? TOutcome::Sent : TOutcome::Rejected, last->second, true};
    case TFate::Uncertain:
      // A lone intent says nothing of what happened, so the fixed sentence is shown in place of
      // its text.
      return {TOutcome::Uncertain, entry.Kind == TEntryKind::Uncertain ? entry.View() : kIntentOnly, true};
    case TFate::Send:
      break;
  }
  return {};
}

TResult SettledResult(const TBatchFates& plan, const std::vector<TBatchRecord>& records, std::size_t index) {
  const TResultView view = SettledView(plan, records, index);
  // The text is copied because the next record's call may replace the line the view points into.
  return {view.Outcome, std::string(view.Text), view.Earlier};
}

TBatchPlan PlanBatch(const std::vector<TBatchRecord>& records, const TJournalEntries& earlier,
                     const TPlanRules& rules) {
  // These fates go when the function returns, which the plan outlives because it holds only
  // indexes and copied texts.
  const TBatchFates fates = PlanFates(records, earlier, rules);
  TBatchPlan plan;
  plan.ToSend.reserve(fates.ToSend);
  plan.Settled.reserve(records.size() - fates.ToSend);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Indexes are added in record order, so both lists stay ascending.
    if (fates.Fates[i] == TFate::Send) plan.ToSend.push_back(i);
    else plan.Settled.push_back({i, SettledResult(fates, records, i)});
  }
  return plan;
}

}  // namespace tarvik::cli
