// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_exchange.h"

#include "base/wipe.h"
#include "cli/batch_plan.h"
#include "gateway/errors.h"
#include "send/send_core.h"

namespace tarvik::cli {

TBatchExchange::TBatchExchange(TBatchSetup& setup) : setup_(setup) {
  accName_ = AccNameLine(setup.UserName, *setup.CodePage);
  accPwd_ = AccPwdLine(setup.Password, *setup.CodePage);
  Wipe(setup.Password);  // the digest line is all that is needed
  cookies_ = std::make_shared<TSharedCookieStore>();
}

void TBatchExchange::Configure(TIdHTTP& http, std::shared_ptr<TCancelToken> token) const {
  http.ConnectTimeout = setup_.ConnectTimeout;
  http.MaxTime = setup_.MaxTime;
  http.MaxReplyBytes = setup_.MaxReplyBytes;
  http.CaFile = setup_.CaFile;
  http.SharedCookies = cookies_;
  http.CancelToken = std::move(token);
}

TExchangeResult TBatchExchange::Send(TIdHTTP& http, const TBatchRecord& record, TJournal& journal) const {
  TExchangeResult exchange;
  TResult& result = exchange.Result;
  const TFieldList fields{accName_, accPwd_, ContentLine(record.Message),
                          AimcodesLine(record.Tel, *setup_.CodePage), std::string(kDataTypeLine)};
  // The intent is written before connecting and waited for just before
  // the first request byte, so that the connection is made while the
  // flush runs.
  std::optional<std::uint64_t> intent;
  http.OnBeforeRequest = [&] { journal.WaitDurable(*intent); };

  TJournalEntry outcome{TEntryKind::NotSent, record.Line, {}};
  bool journalBroken = false;
  try {
    intent = journal.Write({TEntryKind::Intent, record.Line, {}});
    std::string body = http.PostForm(setup_.Address, fields);
    result.Outcome = Accepted(body, setup_.SuccessReply) ? TOutcome::Sent : TOutcome::Rejected;
    result.Text = ReplyLogLine(body);
    outcome = {TEntryKind::Sent, record.Line, std::move(body)};
  } catch (const EJournalWriteError& e) {
    journalBroken = true;
    result = {TOutcome::NotSent, std::string(e.what()) + " (nothing sent)", false};
    exchange.JournalError = e.what();
  } catch (const ECancelled& e) {
    result.Outcome = e.RequestWritten() ? TOutcome::Uncertain : TOutcome::NotSent;
    result.Text = e.what();
  } catch (const ESocketError& e) {
    result.Outcome = e.NothingSent() ? TOutcome::NotSent : TOutcome::Uncertain;
    result.Text = e.what();
  } catch (const ETlsError& e) {  // a refused handshake or certificate: nothing sent
    result.Outcome = e.NothingSent() ? TOutcome::NotSent : TOutcome::Uncertain;
    result.Text = e.what();
  } catch (const std::exception& e) {
    result.Outcome = http.RequestWritten() ? TOutcome::Uncertain : TOutcome::NotSent;
    result.Text = e.what();
  }
  http.CloseConnection();
  http.ResetRequest();
  http.OnBeforeRequest = nullptr;

  // The outcome goes to disk with the flusher's next flush; the worker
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
