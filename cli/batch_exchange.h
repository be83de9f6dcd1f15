// SPDX-License-Identifier: Apache-2.0
// One batch record's exchange with the gateway, between its two journal
// entries: the intent, durable before the request's first byte, and the
// outcome, written once it is known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/batch.h"
#include "cli/batch_input.h"
#include "cli/batch_outcome.h"
#include "cli/journal.h"
#include "gateway/cancel.h"
#include "gateway/idhttp.h"
#include "send/sender.h"

namespace tarvik::cli {

struct TExchangeResult {
  TResult Result;
  // The outcome's journal entry, to be durable before the record is
  // reported; none when it could not be written.
  std::optional<std::uint64_t> OutcomeEntry;
  // The journal failed (the run stops starting records): its message.
  std::string JournalError;
  // The intent was written and the journal did not fail before the
  // request: the journal holds at least the intent, so that unless the
  // outcome becomes durable too, a rerun lists the record as uncertain.
  bool IntentWritten = false;
};

class TBatchExchange {
 public:
  // Builds the account's lines once for the run (the digest line the run's
  // one copy, locked in memory) and wipes setup.Password.
  explicit TBatchExchange(TBatchSetup& setup);

  // What one worker's sender is made of: the configuration and hooks that
  // share the run's cookie store and cancel through `token`.
  const TSendConfig& Config() const { return setup_.Config; }
  TSenderHooks Hooks(std::shared_ptr<TCancelToken> token) const;
  // The record posted through the worker's sender, each record's copy of
  // the digest line wiped once its body is written.
  TExchangeResult Send(TSender& sender, const TBatchRecord& record, TJournal& journal) const;
  // Wipes the digest line: nothing more is to be sent.
  void Forget() { account_.Forget(); }

 private:
  const TBatchSetup& setup_;
  TAccountLines account_;
  std::shared_ptr<TSharedCookieStore> cookies_;
};

}  // namespace tarvik::cli
