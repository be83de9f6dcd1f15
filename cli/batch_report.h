// SPDX-License-Identifier: Apache-2.0
// A batch's report: one line per record in the batch file's order, on
// standard output (tab-separated) and in the --report file (CSV), then the
// summary on standard error and the exit status.
//
// Strategy: records settle in any order (several exchanges at once, each
// waiting for its outcome to be durable); the writer keeps those that
// arrive ahead of their turn and writes every line that is next in file
// order, so both reports keep the batch's order.  It holds no lock: the run
// calls it under its own.  The --report file is written beside FILE under
// a temporary name and renamed over FILE when the run ends, so that a run
// refused or failing before then leaves the old report whole.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/batch_check.h"
#include "cli/batch_input.h"
#include "cli/batch_outcome.h"
#include "send/codepage.h"

namespace tarvik::cli {

// The report's escaping of one TSV field: TAB, CR, LF and the backslash as
// \t \r \n \\, other control bytes as \xNN, U+0080..U+009F as \u00NN
// (base/control_text.h's field style).
std::string TsvField(std::string_view text);
// One record's line on standard output, with its LF.
void AppendTsvLine(std::string& out, const TBatchRecord& record, const TResultView& result);
// The same record's line of the --report file (CSV, CR LF).
void AppendCsvLine(std::string& out, const TBatchRecord& record, const TResultView& result);

// --report FILE.
class TReportFile {
 public:
  // Creates the temporary file in FILE's folder (FILE's own when FILE is
  // a symbolic link: the link stays) with FILE's permissions, or the
  // default ones for a new file, and writes the header row.  A FILE that
  // exists and is not a regular file (a device, a pipe), or whose folder
  // takes no new file, is written directly.  Throws EUsageError, also for
  // a FILE that may not be written.
  explicit TReportFile(const std::string& path);
  ~TReportFile();  // removes the temporary file unless committed
  TReportFile(const TReportFile&) = delete;
  TReportFile& operator=(const TReportFile&) = delete;

  void Add(const TBatchRecord& record, const TResultView& result);  // buffered
  // Lines made with AppendCsvLine, buffered the same way.
  void AddLines(std::string_view lines);
  // Writes what is buffered.  False once a write has failed (Error()).
  bool Flush();
  // Flushes, takes the file to disk and renames it over FILE.  False
  // (Error()) when any of it failed; the temporary file is removed then.
  bool Commit();
  const std::string& Error() const { return error_; }

 private:
  bool Fail(const std::string& what);
  void Discard();  // closes, and removes the temporary file

  std::string path_;     // as given, for messages
  std::string target_;   // what is replaced: FILE, its link resolved
  std::string temporary_;  // empty: FILE is written directly
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

struct TTally {
  std::size_t Sent = 0, Rejected = 0, NotSent = 0, Uncertain = 0, Invalid = 0;
  std::size_t Earlier = 0;  // of those, settled by earlier runs
  TSegmentTotal Segments;   // of the messages sent (those settled by earlier runs too)
  void Add(const TResult& result);
  void Add(TOutcome outcome, bool earlier);
  void Add(const TTally& other);  // other's records counted too
  std::size_t Records() const { return Sent + Rejected + NotSent + Uncertain + Invalid; }
};

class TBatchReport {
 public:
  // terminal: the locale's charset when it is not UTF-8 (standard output's
  // lines are converted to it).  file: the --report file, or null.
  TBatchReport(const std::vector<TBatchRecord>& records, std::ostream& out,
               const std::optional<TCodePage>& terminal, TReportFile* file);

  // Called before lines go to standard output (to clear the progress
  // line), once for each group of lines up to a Flush().
  std::function<void()> BeforeLines;

  // Record `index` is settled with `result`: its line is taken, if it is
  // next in file order, and each line after it that is settled too.
  void Settle(std::size_t index, TResult result);
  // The same for a result whose text is copied only when its line must
  // wait for its turn.
  void SettleView(std::size_t index, const TResultView& result);
  // Records [begin, end), the next ones in file order, settled all at once
  // (a rerun's records before the first it sends): `viewer` makes, for each
  // part of them, a function that gives a record's result, valid until its
  // next call.  None of them is settled yet, nor the record after them.
  // A large run of records has its lines made in parts on several threads,
  // a few parts at a time, each written in turn.
  using TViewer = std::function<std::function<TResultView(std::size_t)>()>;
  void SettleInOrder(std::size_t begin, std::size_t end, const TViewer& viewer);
  // Writes the lines taken so far to both reports.
  void Flush();
  bool IsSettled(std::size_t index) const;
  // The lines written so far.
  std::size_t Written() const { return written_; }
  const TTally& Tally() const { return tally_; }
  // The first output that could not be written: standard output or the
  // report file; nullopt while all is well.  Later lines go only where
  // writing still works.
  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  // Marks the record settled and counts it; false when it was already.
  bool Count(std::size_t index, TOutcome outcome, bool earlier);
  void Take(std::size_t index, const TResultView& result);
  void WriteOut();
  void Write(std::string_view lines);  // to standard output, unless it failed

  // A result's text as the report writes it, the last one kept: most lines
  // of a rerun have one reply, escaped once.
  struct TEscapedText {
    std::optional<std::string> Text;
    std::string Escaped;
    void AppendTo(std::string& out, std::string_view text);
  };

  const std::vector<TBatchRecord>& records_;
  std::ostream& out_;
  const std::optional<TCodePage>& terminal_;
  TReportFile* file_;
  std::vector<std::optional<TResult>> ahead_;  // settled before their turn; sized when first needed
  std::vector<bool> settled_;
  std::size_t written_ = 0;
  TTally tally_;
  bool outFailed_ = false, fileFailed_ = false;
  std::optional<std::string> failure_;
  std::string lines_;  // standard output's lines, written together
  TEscapedText escaped_;
  bool group_ = false;  // lines taken since the last Flush()
};

// The exit status of a batch: 128 + the signal that stopped it; 1 when it
// failed (the journal or a report could not be written); else by the
// outcomes of the records sent or settled (invalid ones aside): 0 all sent,
// 4 all answered and some rejected, 3 none reached the gateway, 1 others.
int BatchExitStatus(const TTally& tally, int signal, bool failed);

// The summary lines on standard error.
void WriteSummary(std::ostream& err, const TTally& tally, bool withRejected);

}  // namespace tarvik::cli
