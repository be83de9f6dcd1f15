// SPDX-License-Identifier: Apache-2.0
// tarvik-sms-send --batch: one message per record of a CSV file, with a
// journal that makes a rerun after a crash send each record at most once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/options.h"
#include "send/codepage.h"
#include "send/send_core.h"
#include "send/settings.h"

namespace tarvik::cli {

class TFdReader;

// What the single send and a batch share, from the options and the
// settings file.
struct TBatchSetup {
  TGatewayAddress Address;
  double ConnectTimeout = 0;
  double MaxTime = 0;
  std::uint64_t MaxReplyBytes = 0;
  std::string CaFile;
  std::optional<std::string> SuccessReply;
  std::optional<TCodePage> CodePage;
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

// The report's escaping of one TSV field: TAB, CR, LF and the backslash as
// \t \r \n \\, other control bytes as \xNN, U+0080..U+009F as \u00NN.
std::string TsvField(std::string_view text);

}  // namespace tarvik::cli
