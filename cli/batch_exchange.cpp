// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_exchange.h"

#include "base/wipe.h"

namespace tarvik::cli {

TBatchExchange::TBatchExchange(TBatchSetup& setup)
    : setup_(setup), account_(setup.UserName, setup.Password, setup.Config.CodePage) {
  Wipe(setup.Password);  // the digest line is all that is needed
  cookies_ = std::make_shared<TSharedCookieStore>();
}

TSenderHooks TBatchExchange::Hooks(std::shared_ptr<TCancelToken> token) const {
  TSenderHooks hooks;
  hooks.SharedCookies = cookies_;
  hooks.CancelToken = std::move(token);
  hooks.CloseAfterFailure = true;
  return hooks;
}

TExchangeResult TBatchExchange::Send(TSender& sender, const TBatchRecord& record, TJournal& journal) const {
  TExchangeResult exchange;
  TResult& result = exchange.Result;
  // The intent is written before connecting and waited for just before
  // the first request byte, so that the connection is made while the
  // flush runs.
  std::optional<std::uint64_t> intent;

  TJournalEntry outcome{TEntryKind::NotSent, record.Line, {}};
  bool journalBroken = false;
  try {
    intent = journal.Write({TEntryKind::Intent, record.Line, {}});
    // A try that left nothing sent and is made again is journaled as such,
    // and the next try has an intent of its own.
    const TBeforeRetry beforeRetry = [&](const TSendOutcome& failed, int nextTry, double) {
      journal.Write({TEntryKind::NotSent, record.Line,
                     failed.Message + " (try " + std::to_string(nextTry - 1) + "; tried again)"});
      intent = journal.Write({TEntryKind::Intent, record.Line, {}});
    };
    TSendOutcome sent = sender.Send(account_, record.Tel, std::string(record.Message), false,
                                    [&] { journal.WaitDurable(*intent); }, beforeRetry);
    result.Text = sent.Text();
    switch (sent.Result) {
      case TSendResult::Sent: result.Outcome = TOutcome::Sent; break;
      case TSendResult::Rejected: result.Outcome = TOutcome::Rejected; break;
      case TSendResult::NotSent: result.Outcome = TOutcome::NotSent; break;
      case TSendResult::Uncertain: result.Outcome = TOutcome::Uncertain; break;
    }
    if (sent.Replied()) outcome = {TEntryKind::Sent, record.Line, std::move(sent.Body)};
  } catch (const EJournalWriteError& e) {
    journalBroken = true;
    result = {TOutcome::NotSent, std::string(e.what()) + " (nothing sent)", false};
    exchange.JournalError = e.what();
  }

  // The outcome goes to disk with the journal's next flush; the worker
  // goes on meanwhile, and the record's report line waits for it.
  if (!journalBroken) {
    exchange.IntentWritten = true;
    if (result.Outcome == TOutcome::Uncertain) outcome = {TEntryKind::Uncertain, record.Line, result.Text};
    else if (result.Outcome == TOutcome::NotSent) outcome = {TEntryKind::NotSent, record.Line, result.Text};
    try {
      exchange.OutcomeEntry = journal.Write(outcome);
    } catch (const EJournalWriteError& e) {
      exchange.JournalError = e.what();
    }
  }
  return exchange;
}

}  // namespace tarvik::cli
