// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send --batch: one message per record of a CSV file, with a
// journal that makes a rerun after a crash send each record at most once.
//
// The parts, each in a file of its own: the batch file's records
// (batch_input.h, csv.h), the journal (journal.h), the plan of what to send
// (batch_plan.h), one record's exchange (batch_exchange.h), the workers
// (batch_workers.h), the rate (batch_rate.h), the signals and the progress
// line (batch_monitor.h), and the report, the summary and the exit status
// (batch_report.h).  batch.cpp opens the files in a safe order and runs
// them together.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/options.h"
#include "send/codepage.h"
#include "send/config.h"
#include "send/send_core.h"
#include "send/settings.h"

namespace tarvik::cli {

class TFdReader;

// What the single send and a batch share, from the options and the
// settings file.
struct TBatchSetup {
  TSendConfig Config;
  std::optional<TCodePage> Terminal;  // the user's charset when it is not UTF-8
  std::string UserName;  // UTF-8
  std::string Password;  // UTF-8
  std::uint64_t MaxMessageBytes = kDefaultMaxMessageBytes;
  std::uint64_t MaxBatchBytes = kDefaultMaxBatchBytes;
};

// Runs the batch named by options.Batch.  Reads the batch (and a message
// file "-") from `in` after the password line, writes the report to `out`,
// the progress line, the summary and errors to `err`.  Returns the exit
// status; throws EUsageError for bad usage (nothing sent).
int RunBatch(const TOptions& options, TBatchSetup setup, TFdReader& in, std::ostream& out,
             std::ostream& err);

}  // namespace tarvik::cli
