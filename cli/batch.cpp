// SPDX-License-Identifier: Apache-2.0
#include "cli/batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/text.h"
#include "base/wipe.h"
#include "cli/batch_check.h"
#include "cli/batch_exchange.h"
#include "cli/batch_input.h"
#include "cli/batch_monitor.h"
#include "cli/batch_plan.h"
#include "cli/batch_preflight.h"
#include "cli/journal_advice.h"
#include "cli/batch_rate.h"
#include "cli/batch_report.h"
#include "cli/batch_workers.h"
#include "cli/input.h"
#include "cli/journal.h"
#include "cli/quiet_thread.h"
#include "send/settings.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kProgram = "tarvik-sms-send";
constexpr unsigned kMaxParallel = 256;

using TClock = std::chrono::steady_clock;

unsigned ParseParallel(const std::optional<std::string>& option) {
  if (!option) return 1;
  const std::optional<std::uint64_t> n = text::ParseDecimal(*option);
  if (!n || *n < 1 || *n > kMaxParallel)
    throw EUsageError("--parallel needs a number of exchanges from 1 to " + std::to_string(kMaxParallel), true);
  return static_cast<unsigned>(*n);
}

// --- the files of a batch ----------------------------------------------------

struct TFileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TFileId&) const = default;
};

std::optional<TFileId> IdOf(const struct stat& st) { return TFileId{st.st_dev, st.st_ino}; }

std::optional<TFileId> IdOfPath(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

// Whether two names name one file: the same device and inode when both
// exist; the same path once made absolute, links resolved, when neither does.
bool SameFile(const std::string& a, const std::string& b) {
  const std::optional<TFileId> ia = IdOfPath(a), ib = IdOfPath(b);
  if (ia || ib) return ia == ib;
  std::error_code error;
  const auto ca = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto cb = std::filesystem::weakly_canonical(b, error);
  return !error && ca == cb;
}

// The journal and the report are written while the batch is read from;
// none may be another of them, or a run would destroy what it reads.
void RequireDistinctFiles(const std::optional<TFileId>& batch, const std::string& batchName,
                          const std::string& journal, const std::optional<std::string>& report) {
  const auto refuse = [](const std::string& what) {
    throw EUsageError(what + "; nothing sent.  Give each its own file");
  };
  if (batch && IdOfPath(journal) == batch) refuse("the journal '" + journal + "' is the batch file " + batchName);
  if (!report) return;
  if (batch && IdOfPath(*report) == batch) refuse("--report '" + *report + "' names the batch file " + batchName);
  if (SameFile(*report, journal)) refuse("--report '" + *report + "' names the journal '" + journal + "'");
}

// A batch's digest, from its bytes `head` then `rest`, which stay as they
// are until it is got (or the end): a large batch's (about a millisecond a
// megabyte) on a thread of its own while the caller goes on, a small one's
// at once, which costs less than making the thread.
class TDigestBeside {
 public:
  TDigestBeside(std::string_view head, std::string_view rest) {
    constexpr std::size_t kBesideFrom = std::size_t{1} << 20;
    if (head.size() + rest.size() >= kBesideFrom) {
      try {
        thread_ = StartQuietThread([this, head, rest] { identity_ = IdentifyBatch(head, rest); });
        return;
      } catch (...) {
        // no thread to be had (or its room): worked out here
      }
    }
    identity_ = IdentifyBatch(head, rest);
  }
  TDigestBeside(const TDigestBeside&) = delete;
  TDigestBeside& operator=(const TDigestBeside&) = delete;
  ~TDigestBeside() {
    if (thread_.joinable()) thread_.join();
  }

  TBatchIdentity Get() {
    if (thread_.joinable()) thread_.join();
    return identity_;
  }

 private:
  TBatchIdentity identity_;
  std::thread thread_;
};

// --- the run -----------------------------------------------------------------

// Sends the records that the plan leaves to send, each by one of the
// workers, and reports every record.
//
// Threads: the caller's (the start, the first worker, the end, and the stop
// signals' handler), the other workers (each also flushing the journal when
// its turn comes), the journal's flusher and teller with more than one
// worker, and the progress line's on a terminal.
//
// Locks, in the order they are taken: the durable gate's, then mutex_.
// mutex_ is the run's own lock and guards everything the threads share
// (the queue of records and its rate, the outcomes waiting for the
// journal, the report, the progress line and the counts); under
// it nothing waits for another lock but the output streams.  The gate's
// lock is held only while OnDurable reaches the run.  The journal's lock
// never nests with either: the run calls the journal (Write, WaitDurable,
// Flush, which may wait for a flush) holding neither, and the journal
// calls OnDurable holding none of its own.  The stop signals' handler
// takes no lock.
class TBatchRun {
 public:
  TBatchRun(const TOptions& options, TBatchSetup& setup, std::vector<TBatchRecord> records, TJournal& journal,
            std::ostream& out, TReportFile* reportFile, unsigned parallel, double rate)
      : options_(options), setup_(setup), records_(std::move(records)), journal_(journal),
        reportFile_(reportFile), exchange_(setup), parallel_(parallel), limiter_(rate),
        report_(records_, out, setup.Terminal, reportFile) {
    progress_ = !options_.Quiet && isatty(STDERR_FILENO);
    stdoutIsTerminal_ = isatty(STDOUT_FILENO);
    report_.BeforeLines = [this] {
      if (stdoutIsTerminal_) progressLine_.Clear();
    };
    durableGate_->Run = this;
    journal_.OnDurable = [gate = durableGate_](std::uint64_t sequence) {
      std::lock_guard lock(gate->Lock);
      if (gate->Run) gate->Run->Durable(sequence);
    };
  }
  // OnDurable stays set, closed: the journal tells what its last flush
  // took as it closes, after the run has gone.
  ~TBatchRun() {
    std::lock_guard lock(durableGate_->Lock);
    durableGate_->Run = nullptr;
  }

  // Sends what the plan leaves to send; returns the exit status.  SIGINT
  // and SIGTERM are blocked in every thread (see RunBatch).
  int Run(std::ostream& err) {
    const TBatchFates plan = PlanFates(records_, journal_.Earlier(),
                                       {options_.ResendUncertain, options_.ResendRejected, setup_.Config.SuccessReply});
    todo_.reserve(plan.ToSend);
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (plan.Fates[i] == TFate::Send) todo_.push_back(i);
    started_ = TClock::now();
    TWorkerPool pool(std::min<std::size_t>(parallel_, todo_.size()));
    std::optional<TSignalMonitor> monitor;
    if (!todo_.empty())
      monitor.emplace(stop_, pool, progress_ ? std::function<void()>([this] { Tick(); }) : nullptr);
    {
      std::lock_guard lock(mutex_);
      // Each settled record's result is made as it is reported; those
      // before the first record to send (all of a finished batch's) at once.
      std::size_t first = 0;
      while (first < records_.size() && plan.Fates[first] != TFate::Send) ++first;
      report_.SettleInOrder(0, first, [this, &plan] {
        return [this, &plan, last = TLastReplyLine()](std::size_t i) mutable {
          return SettledView(plan, records_, i, last);
        };
      });
      for (std::size_t i = first; i < records_.size(); ++i)
        if (plan.Fates[i] != TFate::Send) report_.SettleView(i, SettledView(plan, records_, i));
      FlushReport();
    }
    if (monitor) {
      // With exchanges side by side for more than two rounds, the
      // journal's flushes start as the intents are written and no request
      // waits for the report lines: its threads are made by the last
      // worker, out of the way of the others' first exchanges.  A shorter
      // run would lose more to making them than they save.
      const std::size_t journalThreadsBy =
          pool.Size() > 1 && todo_.size() > 2 * pool.Size() ? pool.Size() - 1 : 0;
      pool.Run([this, &monitor, journalThreadsBy](std::size_t slot, const std::shared_ptr<TCancelToken>& token) {
        if (slot == journalThreadsBy && slot != 0) journal_.StartThreads();
        if (slot != 0) return Work(token);
        // The other workers' threads are made (a signal meanwhile waits
        // for the handler).
        StartMonitor(*monitor);
        Work(token);
        // The outcomes go to disk and the records are reported while the
        // other threads end, before they are joined.
        AwaitExchanges();
        monitor->Wake();  // it ends meanwhile too
        EndExchanges();
      });
    } else {
      EndExchanges();
    }
    {
      // What is still waiting never reached the disk.
      std::lock_guard lock(mutex_);
      for (TWaiting& w : waiting_) report_.Settle(w.Index, NotInJournal(std::move(w.Result)));
      waiting_.clear();
      FlushReport();
    }
    // A signal after the handler's end (or with nothing to send, at any
    // time) still counts.
    const int late = monitor ? monitor->Stop() : TakePendingStopSignals();

    std::lock_guard lock(mutex_);
    signal_ = monitor && monitor->Signal() != 0 ? monitor->Signal() : late;
    progressLine_.Clear();
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (!report_.IsSettled(i)) report_.Settle(i, {TOutcome::NotSent, "not started: the run was stopped", false});
    FlushReport();
    if (reportFile_ && !reportFile_->Commit() && failure_.empty()) failure_ = reportFile_->Error();
    return Finish(err);
  }

 private:
  struct TWaiting {
    std::size_t Index;
    std::uint64_t Entry;
    TResult Result;
  };
  // The way from the journal's OnDurable to the run, which the journal may
  // still call as it closes, after the run has gone: the run closes the
  // gate (waiting for a call in progress) before it goes.
  struct TDurableGate {
    std::mutex Lock;
    TBatchRun* Run = nullptr;
  };

  std::optional<std::size_t> TakeNext() {
    std::unique_lock lock(mutex_);
    bool flushAsked = false;
    for (;;) {
      if (stop_.Cancelled() || next_ >= todo_.size()) return std::nullopt;
      const TClock::time_point now = TClock::now();
      if (const std::optional<TClock::time_point> until = limiter_.Take(now)) {
        // Outcomes ride with the next intent's flush, which the rate puts
        // off: they go to disk now, so that their report lines need not
        // wait for the next record.  (The journal outside the run's lock.)
        if (!flushAsked) {
          flushAsked = true;
          lock.unlock();
          journal_.FlushSoon();
          lock.lock();
          continue;
        }
        // In steps of at most an hour: a tiny rate's start may lie at the
        // clock's end.
        lock.unlock();
        stop_.WaitFor(std::min(*until, now + std::chrono::hours(1)) - now);
        lock.lock();
        continue;
      }
      return todo_[next_++];
    }
  }

  // On the caller's thread, where nothing may escape: a monitor that
  // cannot start stops the run.
  void StartMonitor(TSignalMonitor& monitor) {
    try {
      monitor.Start();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      Fail(std::string("cannot watch for the stop signals: ") + e.what());
    }
  }

  // Returns once every record taken has been completed: with the caller's
  // own worker done, no more will be taken.
  void AwaitExchanges() {
    std::unique_lock lock(mutex_);
    exchangesDone_.wait(lock, [this] { return doneThisRun_ == next_; });
  }

  // Nothing more is sent.  Every entry of the run is written (each
  // record's outcome comes after its intent): this thread takes them to
  // disk (or waits for the flush that runs) and settles the records.
  void EndExchanges() {
    exchange_.Forget();  // the digest line goes before the summary
    try {
      std::uint64_t last;
      {
        std::lock_guard lock(mutex_);
        last = lastEntry_;
      }
      if (last > 0) {
        journal_.WaitDurable(last);
        Durable(last);
      }
    } catch (const EJournalWriteError& e) {
      std::lock_guard lock(mutex_);
      JournalFailed(e.what());
    }
  }

  void Work(const std::shared_ptr<TCancelToken>& token) {
    TSender sender(exchange_.Config(), exchange_.Hooks(token));
    while (const std::optional<std::size_t> index = TakeNext())
      Complete(*index, exchange_.Send(sender, records_[*index], journal_));
  }

  void Complete(std::size_t index, TExchangeResult exchange) {
    std::lock_guard lock(mutex_);
    if (++doneThisRun_ == next_) exchangesDone_.notify_one();
    if (exchange.Result.Outcome != TOutcome::Sent) ++failedThisRun_;
    if (!exchange.JournalError.empty()) JournalFailed(exchange.JournalError);
    if (exchange.OutcomeEntry) lastEntry_ = std::max(lastEntry_, *exchange.OutcomeEntry);
    if (exchange.OutcomeEntry && *exchange.OutcomeEntry > durable_) {
      waiting_.push_back({index, *exchange.OutcomeEntry, std::move(exchange.Result)});
      return;
    }
    if (!exchange.OutcomeEntry && exchange.IntentWritten) exchange.Result = NotInJournal(std::move(exchange.Result));
    report_.Settle(index, std::move(exchange.Result));
    FlushReport();
  }

  // Entries up to `sequence` are on disk: the records waiting for them are
  // settled.  On the thread of the writer that made a flush (OnDurable),
  // and on the caller's at the end (after which a call may come with a
  // lower one).
  void Durable(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    durable_ = std::max(durable_, sequence);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      if (waiting_[i].Entry <= durable_) report_.Settle(waiting_[i].Index, std::move(waiting_[i].Result));
      else if (kept++ != i) waiting_[kept - 1] = std::move(waiting_[i]);
    }
    waiting_.resize(kept);
    FlushReport();
  }

  // A record whose request may have gone out but whose outcome is not in
  // the journal: uncertain, as a rerun will list it.  With the lock held.
  TResult NotInJournal(TResult result) const {
    std::string text = journalError_.empty() ? std::string("the journal did not take the outcome") : journalError_;
    text += "; its outcome is not in the journal: ";
    text += OutcomeName(result.Outcome);
    text += ", ";
    text += result.Text;
    return {TOutcome::Uncertain, std::move(text), false};
  }

  // Writes the report's new lines; an output that fails stops the run.
  // With the lock held.
  void FlushReport() {
    report_.Flush();
    if (report_.Failure() && !reportFailed_) {
      reportFailed_ = true;
      Fail(*report_.Failure());
    }
  }

  void JournalFailed(const std::string& message) {
    if (journalError_.empty()) journalError_ = message;
    Fail(message);
  }

  void Fail(const std::string& message) {
    if (failure_.empty()) failure_ = message;
    Stop();
  }

  void Stop() { stop_.Cancel(); }

  void Tick() {
    std::lock_guard lock(mutex_);
    const double elapsed = std::chrono::duration<double>(TClock::now() - started_).count();
    progressLine_.Draw({doneThisRun_, failedThisRun_, todo_.size(), elapsed, stop_.Cancelled()});
  }

  int Finish(std::ostream& err) {
    if (!failure_.empty()) err << kProgram << ": " << failure_ << '\n';
    if (signal_ != 0)
      err << kProgram << ": stopped by " << (signal_ == SIGINT ? "SIGINT" : "SIGTERM")
          << "; the journal holds where the batch stands, and a rerun goes on from there\n";
    if (!options_.Quiet) {
      const TTally& tally = report_.Tally();
      WriteSummary(err, tally, setup_.Config.SuccessReply.has_value());
      // Nothing left for a rerun to send or resolve.
      if (signal_ == 0 && failure_.empty() && tally.NotSent == 0 && tally.Uncertain == 0 &&
          tally.Sent + tally.Rejected > 0)
        err << kProgram << ": " << SettledJournalNote(journal_.Path()) << '\n';
    }
    err.flush();
    return BatchExitStatus(report_.Tally(), signal_, !failure_.empty());
  }

  const TOptions& options_;
  TBatchSetup& setup_;
  const std::vector<TBatchRecord> records_;
  const std::shared_ptr<TDurableGate> durableGate_ = std::make_shared<TDurableGate>();
  TJournal& journal_;
  TReportFile* reportFile_;
  TBatchExchange exchange_;
  const unsigned parallel_;
  bool progress_ = false;
  bool stdoutIsTerminal_ = false;
  TClock::time_point started_;

  // Raised by the first stop signal or a failure: nothing more is taken.
  TCancelToken stop_;
  std::mutex mutex_;  // the run's own lock: see above
  std::condition_variable exchangesDone_;  // every record taken is completed
  std::vector<std::size_t> todo_;  // records to send, and the next to start
  std::size_t next_ = 0;
  TRateLimiter limiter_;
  TBatchReport report_;
  TProgressLine progressLine_;
  std::vector<TWaiting> waiting_;  // outcomes not yet on disk
  std::uint64_t durable_ = 0;
  std::uint64_t lastEntry_ = 0;  // the run's last journal entry so far
  std::size_t doneThisRun_ = 0, failedThisRun_ = 0;
  bool reportFailed_ = false;
  int signal_ = 0;
  std::string failure_;
  std::string journalError_;
};

}  // namespace

int RunBatch(const TOptions& options, TBatchSetup setup, TFdReader& in, std::ostream& out,
             std::ostream& err) {
  const TWipeGuard wipePassword(setup.Password);  // on every way out, a refusal or a dry run too
  const std::string& batchPath = *options.Batch;
  if (options.Tel) throw EUsageError("--tel is not used with --batch: the batch file's 'tel' column gives the recipients", true);
  if (options.Trace) throw EUsageError("--trace shows a single send; it is not used with --batch", true);
  if (batchPath.empty()) throw EUsageError("--batch needs a file name, or '-' for standard input", true);
  if (batchPath == "-" && !options.Journal)
    throw EUsageError("--batch - (standard input) needs --journal FILE, so that a rerun knows what was sent", true);
  if (batchPath == "-" && options.MessageFile && *options.MessageFile == "-")
    throw EUsageError("the batch and the message file cannot both come from standard input", true);
  const unsigned parallel = ParseParallel(options.Parallel);
  const double rate = ParseRate(options.Rate);

  std::optional<TCodePage> batchCharset;
  if (options.BatchCharset) {
    try {
      batchCharset.emplace(*options.BatchCharset);
    } catch (const std::invalid_argument& e) {
      throw EUsageError(std::string(e.what()) + " (iconv --list shows the known names)");
    }
  }

  RequireUtf8(setup.UserName, "the account name");
  RequireUtf8(setup.Password, "the password");
  // Refused before anything is read or written, as for a single send.
  RequireWholeInCodePage(setup.UserName, setup.Password, setup.Config.CodePage);

  std::optional<std::string> messageTemplate;
  if (options.Message) {
    messageTemplate = FromTerminal(*options.Message, setup.Terminal, "the message");
  } else if (options.MessageFile) {
    messageTemplate = FromTerminal(ReadMessageFile(*options.MessageFile, in, setup.MaxMessageBytes), setup.Terminal, "the message");
  }
  if (messageTemplate) RequireUtf8(*messageTemplate, "the message");

  const std::string batchName = batchPath == "-" ? std::string("standard input") : batchPath;
  std::string bytes;
  std::optional<TFileId> batchId;
  try {
    const TReadLimit limit = BatchLimit(setup.MaxBatchBytes, setup.MaxMessageBytes);
    if (batchPath == "-") {
      struct stat st{};
      if (fstat(in.Fd(), &st) == 0) batchId = IdOf(st);
      bytes = in.ReadAll(limit);
    } else {
      batchId = IdOfPath(batchPath);
      bytes = ReadFile(batchPath, "the batch file '" + batchPath + "'", limit);
    }
  } catch (const EReadError& e) {
    throw EUsageError(e.what());
  }
  // The journal knows the batch by the bytes as they were read.  A
  // converted batch's are gone once converted: its digest is taken first.
  // A UTF-8 batch's text is those bytes but for a BOM, so its digest is
  // worked out from the text, beside the records' checks.
  const bool converts = batchCharset && !batchCharset->IsUtf8Compatible();
  std::optional<TBatchIdentity> identity;
  if (converts) identity = IdentifyBatch(bytes);
  const std::string_view bom = !converts && bytes.starts_with(kUtf8Bom) ? kUtf8Bom : std::string_view();

  // The records' messages lie in `batch`, which outlives the run.
  TBatch batch;
  try {
    // Text taken as UTF-8 was checked as it was taken; a conversion's
    // output is checked once more.
    batch = ReadBatch(BatchTextAsUtf8(std::move(bytes), batchCharset), messageTemplate, setup.MaxMessageBytes,
                      !converts);
  } catch (const EBatchError& e) {
    throw EUsageError(batchName + ": " + e.what() + "; nothing sent");
  }
  std::optional<TDigestBeside> digest;
  if (!identity) digest.emplace(bom, batch.Text());
  std::vector<TBatchRecord>& records = batch.Records;
  // The recipients go in the code page: one it lacks a character of would
  // reach the gateway changed.
  for (TBatchRecord& record : records)
    if (record.Problem.empty() && !setup.Config.CodePage.TakesWhole(TrimControls(record.Tel)))
      record.Problem =
          batch.Keep("the recipients hold a character that the code page " + setup.Config.CodePage.Name() + " lacks");
  MeasureRecords(records);
  // Invalid records and duplicates are listed before anything is sent; a
  // dry run goes on to show its plan beside them.
  const std::vector<TRefusal> refusals =
      CheckRecords(records, {options.SkipInvalid, options.AllowDuplicates, options.Quiet}, batchName, setup.Terminal, err);
  if (!refusals.empty() && !options.DryRun) throw Refusal(refusals);
  if (digest) identity = digest->Get();

  const std::string journalPath = options.Journal ? *options.Journal : batchPath + ".journal";
  RequireDistinctFiles(batchId, batchName, journalPath, options.Report);
  if (options.DryRun)
    return RunDryRun(records,
                     {journalPath, *identity, {options.ResendUncertain, options.ResendRejected, setup.Config.SuccessReply},
                      refusals, setup.Terminal, SendEndpoint(setup.Config.Gateway), options.Quiet},
                     out, err);

  // From here the stop signals go to the caller's thread only, once the
  // run's handler takes them: they are blocked before any thread (the
  // exchanges, the progress line's) starts, so that every thread
  // inherits the mask.
  const sigset_t signals = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  struct TRestore {
    sigset_t Mask;
    ~TRestore() { pthread_sigmask(SIG_SETMASK, &Mask, nullptr); }
  } restore{previous};

  // The journal is locked and checked before any output file is touched, so
  // that a refused run leaves every file as it was.
  std::optional<TJournal> journal;
  try {
    journal.emplace(journalPath, *identity, TJournalRun{batchPath == "-" ? std::string() : batchPath, records.size()});
  } catch (...) {
    RethrowJournalRefusal(journalPath, setup.Config.SuccessReply);
  }
  std::optional<TReportFile> report;
  if (options.Report) report.emplace(*options.Report);

  TBatchRun run(options, setup, std::move(records), *journal, out, report ? &*report : nullptr, parallel, rate);
  return run.Run(err);
}

}  // namespace tarvik::cli
