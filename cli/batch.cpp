// SPDX-License-Identifier: Apache-2.0
#include "cli/batch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/batch_input.h"
#include "cli/csv.h"
#include "cli/input.h"
#include "cli/journal.h"
#include "cli/exit_status.h"
#include "gateway/cancel.h"
#include "gateway/errors.h"
#include "gateway/idhttp.h"
#include "base/text.h"
#include "base/wipe.h"
#include "send/settings.h"
#include "send/terminal_text.h"
#include "send/utf8.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kProgram = "tarvik-sms-send";
constexpr unsigned kMaxParallel = 256;

using TClock = std::chrono::steady_clock;

enum class TOutcome { Sent, Rejected, NotSent, Uncertain, Invalid };

std::string_view OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Sent: return "sent";
    case TOutcome::Rejected: return "rejected";
    case TOutcome::NotSent: return "not-sent";
    case TOutcome::Uncertain: return "uncertain";
    case TOutcome::Invalid: return "invalid";
  }
  return "";
}

struct TResult {
  TOutcome Outcome = TOutcome::NotSent;
  std::string Text;  // the reply line or the failure message
  bool Earlier = false;  // known from the journal, not sent in this run
  bool Done = false;
};

unsigned ParseParallel(const std::optional<std::string>& option) {
  if (!option) return 1;
  const std::optional<std::uint64_t> n = text::ParseDecimal(*option);
  if (!n || *n < 1 || *n > kMaxParallel)
    throw EUsageError("--parallel needs a number of exchanges from 1 to " + std::to_string(kMaxParallel), true);
  return static_cast<unsigned>(*n);
}

double ParseRate(const std::optional<std::string>& option) {
  if (!option) return 0;
  const std::optional<double> rate = ParseSeconds(*option);  // same number syntax
  if (!rate || *rate <= 0)
    throw EUsageError("--rate needs a number of requests per second above 0, such as 20 or 0.5", true);
  return *rate;
}

// "m:ss" or "h:mm:ss".
std::string Duration(double seconds) {
  if (seconds < 0 || seconds > 1e7) return "?";
  const auto s = static_cast<long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600) std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buffer, sizeof buffer, "%ld:%02ld", s / 60, s % 60);
  return buffer;
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

class TBatchRun {
 public:
  TBatchRun(const TOptions& options, TBatchSetup& setup, std::vector<TBatchRecord> records,
            TJournal& journal, std::ostream& out, std::ofstream* report, unsigned parallel,
            double rate)
      : options_(options), setup_(setup), records_(std::move(records)), journal_(journal),
        out_(out), report_(report), parallel_(parallel), rate_(rate), results_(records_.size()) {
    accName_ = AccNameLine(setup_.UserName, *setup_.CodePage);
    accPwd_ = AccPwdLine(setup_.Password, *setup_.CodePage);
    Wipe(setup_.Password);  // the digest line is all that is needed
    cookies_ = std::make_shared<TSharedCookieStore>();
    progress_ = !options_.Quiet && isatty(STDERR_FILENO);
    stdoutIsTerminal_ = isatty(STDOUT_FILENO);
    journal_.OnDurable = [this](std::uint64_t sequence) { Durable(sequence); };
  }
  ~TBatchRun() { journal_.OnDurable = nullptr; }

  // Sorts the records into those already settled (by the journal or as
  // invalid) and those to send.
  void Plan() {
    const auto last = LastEntries(journal_.Earlier());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const TBatchRecord& record = records_[i];
      TResult& result = results_[i];
      if (!record.Problem.empty()) {
        result = {TOutcome::Invalid, record.Problem, false, true};
        continue;
      }
      const auto entry = last.find(record.Line);
      if (entry == last.end()) {
        todo_.push_back(i);
        continue;
      }
      const TJournalEntry& e = entry->second;
      switch (e.Kind) {
        case TEntryKind::NotSent:
          todo_.push_back(i);
          break;
        case TEntryKind::Sent:
          if (Accepted(e.Text)) {
            result = {TOutcome::Sent, ReplyLogLine(e.Text), true, true};
          } else if (options_.ResendRejected) {
            todo_.push_back(i);
          } else {
            result = {TOutcome::Rejected, ReplyLogLine(e.Text), true, true};
          }
          break;
        case TEntryKind::Uncertain:
        case TEntryKind::Intent:
          if (options_.ResendUncertain) {
            todo_.push_back(i);
          } else {
            result = {TOutcome::Uncertain,
                      e.Kind == TEntryKind::Uncertain
                          ? e.Text
                          : std::string("the run that sent it stopped while the request may have been "
                                        "on its way; the gateway may have it"),
                      true, true};
          }
          break;
      }
    }
  }

  // Sends what Plan() left to send; returns the exit status.  SIGINT and
  // SIGTERM are blocked in every thread (see RunBatch).
  int Run(std::ostream& err) {
    started_ = TClock::now();
    const sigset_t signals = StopSignals();

    {
      std::lock_guard lock(mutex_);
      EmitReady();
    }
    std::thread monitor([&] { Monitor(signals); });

    const std::size_t workers = std::min<std::size_t>(parallel_, todo_.size());
    for (std::size_t i = 0; i < workers; ++i) tokens_.push_back(std::make_shared<TCancelToken>());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this, i] { Worker(i); });
    for (std::thread& t : threads) t.join();

    try {
      journal_.Flush();
    } catch (const EJournalWriteError& e) {
      Fail(e.what());
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      SettleDurable(true);
    }
    monitor.join();
    // A signal that came after the monitor's last look still counts.
    timespec zero{0, 0};
    while (true) {
      const int s = sigtimedwait(&signals, nullptr, &zero);
      if (s <= 0) break;
      if (signal_ == 0) signal_ = s;
    }

    std::lock_guard lock(mutex_);
    ClearProgress();
    for (std::size_t i = 0; i < results_.size(); ++i) {
      if (results_[i].Done) continue;
      results_[i] = {TOutcome::NotSent, "not started: the run was stopped", false, true};
    }
    EmitReady();
    out_.flush();
    if (!out_ && !outFailed_) outFailed_ = true;
    return Finish(err);
  }

 private:
  bool Accepted(std::string_view body) const {
    return !setup_.SuccessReply || IsSuccessReply(body, *setup_.SuccessReply);
  }

  std::optional<std::size_t> TakeNext() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_ || nextTodo_ >= todo_.size()) return std::nullopt;
      if (rate_ > 0) {
        const TClock::time_point now = TClock::now();
        if (now < nextStart_) {
          wake_.wait_until(lock, nextStart_);
          continue;
        }
        nextStart_ = now + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / rate_));
      }
      return todo_[nextTodo_++];
    }
  }

  void Worker(std::size_t slot) {
    TIdHTTP http;
    http.ConnectTimeout = setup_.ConnectTimeout;
    http.MaxTime = setup_.MaxTime;
    http.MaxReplyBytes = setup_.MaxReplyBytes;
    http.CaFile = setup_.CaFile;
    http.SharedCookies = cookies_;
    http.CancelToken = tokens_[slot];
    while (const std::optional<std::size_t> index = TakeNext()) Send(http, *index);
  }

  void Send(TIdHTTP& http, std::size_t index) {
    const TBatchRecord& record = records_[index];
    const TFieldList fields{accName_, accPwd_, ContentLine(record.Message),
                            AimcodesLine(record.Tel, *setup_.CodePage), std::string(kDataTypeLine)};
    // The intent is written before connecting and waited for just before
    // the first request byte, so that the connection is made while the
    // flush runs.
    std::optional<std::uint64_t> intent;
    http.OnBeforeRequest = [&] { journal_.WaitDurable(*intent); };

    TResult result;
    result.Done = true;
    TJournalEntry outcome{TEntryKind::NotSent, record.Line, {}};
    bool journalBroken = false;
    try {
      intent = journal_.Write({TEntryKind::Intent, record.Line, {}});
      std::string body = http.PostForm(setup_.Address, fields);
      result.Outcome = Accepted(body) ? TOutcome::Sent : TOutcome::Rejected;
      result.Text = ReplyLogLine(body);
      outcome = {TEntryKind::Sent, record.Line, std::move(body)};
    } catch (const EJournalWriteError& e) {
      journalBroken = true;
      result = {TOutcome::NotSent, std::string(e.what()) + " (nothing sent)", false, true};
      Fail(e.what());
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
    std::optional<std::uint64_t> outcomeEntry;
    if (!journalBroken) {
      if (result.Outcome == TOutcome::Uncertain) outcome = {TEntryKind::Uncertain, record.Line, result.Text};
      else if (result.Outcome == TOutcome::NotSent) outcome = {TEntryKind::NotSent, record.Line, result.Text};
      try {
        outcomeEntry = journal_.Write(outcome);
      } catch (const EJournalWriteError& e) {
        Fail(e.what());
      }
    }
    Complete(index, std::move(result), outcomeEntry);
  }

  // Entries up to `sequence` are on disk: the records waiting for them are
  // settled.  On the journal's flusher thread.
  void Durable(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    durable_ = sequence;
    SettleDurable();
  }

  void Fail(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = message;
    stopping_ = true;
    wake_.notify_all();
  }

  void Complete(std::size_t index, TResult result, std::optional<std::uint64_t> entry) {
    std::lock_guard lock(mutex_);
    ++doneThisRun_;
    if (result.Outcome != TOutcome::Sent) ++failedThisRun_;
    if (entry && *entry > durable_) {
      result.Done = false;
      waiting_.push_back({index, *entry, std::move(result)});
      return;
    }
    results_[index] = std::move(result);
    EmitReady();
  }

  // With the lock held.  all: settle every waiting record (the journal
  // failed, or the run is over).
  void SettleDurable(bool all = false) {
    bool any = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!all && it->Entry > durable_) {
        ++it;
        continue;
      }
      it->Result.Done = true;
      results_[it->Index] = std::move(it->Result);
      it = waiting_.erase(it);
      any = true;
    }
    if (any) EmitReady();
  }

  // Writes the report lines of every settled record that is next in file
  // order, so that the report keeps the batch's order with several
  // exchanges at once.  Called with the lock held.
  void EmitReady() {
    bool any = false;
    while (emitted_ < results_.size() && results_[emitted_].Done) {
      if (!any && progressShown_ && stdoutIsTerminal_) ClearProgress();
      any = true;
      const TBatchRecord& record = records_[emitted_];
      const TResult& result = results_[emitted_];
      std::string line = std::to_string(record.Line);
      line += '\t';
      line += TsvField(record.Tel);
      line += '\t';
      line += OutcomeName(result.Outcome);
      line += '\t';
      line += TsvField(result.Text);  // control characters, C1 too, escaped
      line += '\n';
      if (!outFailed_) {
        if (setup_.Terminal) out_ << setup_.Terminal->FromUtf8(line);
        else out_ << line;
      }
      if (report_ && !reportFailed_) {
        *report_ << record.Line << ',' << CsvField(record.Tel) << ',' << OutcomeName(result.Outcome)
                 << ',' << CsvField(result.Text) << "\r\n";
      }
      ++emitted_;
    }
    if (!any) return;
    if (!outFailed_) {
      out_.flush();
      if (!out_) {
        outFailed_ = true;
        if (failure_.empty()) failure_ = "cannot write the report to standard output: " + std::string(std::strerror(errno));
        stopping_ = true;
        wake_.notify_all();
      }
    }
    if (report_ && !reportFailed_) {
      report_->flush();
      if (!*report_) {
        reportFailed_ = true;
        if (failure_.empty()) failure_ = "cannot write the report file '" + *options_.Report + "'";
        stopping_ = true;
        wake_.notify_all();
      }
    }
  }

  void Monitor(const sigset_t& signals) {
    for (;;) {
      timespec tick{0, 100 * 1000 * 1000};  // also the progress line's redraw limit
      const int s = sigtimedwait(&signals, nullptr, &tick);
      std::lock_guard lock(mutex_);
      if (s > 0) {
        ++signals_;
        if (signal_ == 0) signal_ = s;
        stopping_ = true;
        wake_.notify_all();
        // The second signal: abort what is running.
        if (signals_ >= 2)
          for (const auto& token : tokens_) token->Cancel();
      }
      if (finished_) return;
      DrawProgress();
    }
  }

  void DrawProgress() {
    if (!progress_) return;
    const std::size_t total = todo_.size();
    const double elapsed = std::chrono::duration<double>(TClock::now() - started_).count();
    const double rate = elapsed > 0 ? static_cast<double>(doneThisRun_) / elapsed : 0;
    // Appended piecewise: GCC 12 warns falsely on literal + temporary string.
    std::string line = "\r";
    line += std::to_string(doneThisRun_);
    line += '/';
    line += std::to_string(total);
    line += " done, ";
    line += std::to_string(failedThisRun_);
    line += " failed";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ", %.1f/s", rate);
    line += buffer;
    if (rate > 0 && doneThisRun_ < total)
      line += ", " + Duration(static_cast<double>(total - doneThisRun_) / rate) + " left";
    if (stopping_) line += ", stopping";
    line += "\33[K";
    WriteStderr(line);
    progressShown_ = true;
  }

  void ClearProgress() {
    if (!progressShown_) return;
    WriteStderr("\r\33[K");
    progressShown_ = false;
  }

  static void WriteStderr(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int Finish(std::ostream& err) {
    std::size_t sent = 0, rejected = 0, notSent = 0, uncertain = 0, invalid = 0, earlier = 0;
    for (const TResult& r : results_) {
      if (r.Earlier) ++earlier;
      switch (r.Outcome) {
        case TOutcome::Sent: ++sent; break;
        case TOutcome::Rejected: ++rejected; break;
        case TOutcome::NotSent: ++notSent; break;
        case TOutcome::Uncertain: ++uncertain; break;
        case TOutcome::Invalid: ++invalid; break;
      }
    }
    if (!failure_.empty()) err << kProgram << ": " << failure_ << '\n';
    if (signal_ != 0)
      err << kProgram << ": stopped by " << (signal_ == SIGINT ? "SIGINT" : "SIGTERM")
          << "; the journal holds where the batch stands, and a rerun goes on from there\n";
    if (!options_.Quiet) {
      err << kProgram << ": " << sent << " sent";
      if (setup_.SuccessReply) err << ", " << rejected << " rejected";
      err << ", " << notSent << " not sent, " << uncertain << " uncertain";
      err << " (" << results_.size() << " records";
      if (invalid) err << ", " << invalid << " invalid skipped";
      if (earlier) err << ", " << earlier << " settled by earlier runs";
      err << ")\n";
      if (uncertain)
        err << kProgram << ": the gateway may have the uncertain records; a rerun leaves them "
                           "alone unless --resend-uncertain\n";
    }
    err.flush();

    if (signal_ != 0) return 128 + signal_;
    if (!failure_.empty()) return kExitFailed;
    const std::size_t total = sent + rejected + notSent + uncertain;
    if (sent == total) return kExitSent;
    if (notSent == 0 && uncertain == 0) return kExitRejected;
    if (notSent == total) return kExitNothingSent;
    return kExitFailed;
  }

  const TOptions& options_;
  TBatchSetup& setup_;
  std::vector<TBatchRecord> records_;
  TJournal& journal_;
  std::ostream& out_;
  std::ofstream* report_;
  std::string accName_, accPwd_;
  std::shared_ptr<TSharedCookieStore> cookies_;
  unsigned parallel_ = 1;
  double rate_ = 0;  // records started per second; 0: no limit
  bool progress_ = false;
  bool stdoutIsTerminal_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<TResult> results_;
  std::vector<std::size_t> todo_;
  std::size_t nextTodo_ = 0;
  std::size_t emitted_ = 0;
  std::size_t doneThisRun_ = 0, failedThisRun_ = 0;
  TClock::time_point started_, nextStart_;
  std::vector<std::shared_ptr<TCancelToken>> tokens_;
  struct TWaiting {
    std::size_t Index;
    std::uint64_t Entry;
    TResult Result;
  };
  std::vector<TWaiting> waiting_;  // outcomes not yet on disk
  std::uint64_t durable_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  bool progressShown_ = false;
  bool outFailed_ = false, reportFailed_ = false;
  int signals_ = 0;
  int signal_ = 0;
  std::string failure_;
};

}  // namespace

std::string TsvField(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // U+0080..U+009F (C2 80..C2 9F): 8-bit control codes that a terminal
    // may act on, as the gateway's reply could carry them.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0x0F];
      continue;
    }
    switch (ch) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

int RunBatch(const TOptions& options, TBatchSetup setup, TFdReader& in, std::ostream& out,
             std::ostream& err) {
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

  std::optional<std::string> messageTemplate;
  if (options.Message) {
    messageTemplate = FromTerminal(*options.Message, setup.Terminal, "the message");
  } else if (options.MessageFile) {
    messageTemplate = FromTerminal(ReadMessageFile(*options.MessageFile, in, setup.MaxMessageBytes), setup.Terminal, "the message");
  }
  if (messageTemplate) RequireUtf8(*messageTemplate, "the message");

  const std::string batchName = batchPath == "-" ? std::string("standard input") : batchPath;
  std::string bytes;
  try {
    const TReadLimit limit = BatchLimit(setup.MaxBatchBytes, setup.MaxMessageBytes);
    bytes = batchPath == "-" ? in.ReadAll(limit) : ReadFile(batchPath, "the batch file '" + batchPath + "'", limit);
  } catch (const EReadError& e) {
    throw EUsageError(e.what());
  }
  const TBatchIdentity identity = IdentifyBatch(bytes);

  std::vector<TBatchRecord> records;
  try {
    records = ReadBatch(BatchTextAsUtf8(std::move(bytes), batchCharset), messageTemplate, setup.MaxMessageBytes);
  } catch (const EBatchError& e) {
    throw EUsageError(batchName + ": " + e.what() + "; nothing sent");
  }
  std::size_t invalid = 0;
  for (const TBatchRecord& record : records) {
    if (record.Problem.empty()) continue;
    ++invalid;
    if (!options.SkipInvalid)
      err << kProgram << ": " << batchName << ": line " << record.Line << ": " << record.Problem << '\n';
  }
  if (invalid && !options.SkipInvalid)
    throw EUsageError(batchName + ": " + std::to_string(invalid) +
                      (invalid == 1 ? " record is" : " records are") +
                      " invalid; nothing sent (--skip-invalid sends the others)");

  std::ofstream report;
  if (options.Report) {
    report.open(*options.Report, std::ios::binary | std::ios::trunc);
    if (!report) throw EUsageError("cannot write the report file '" + *options.Report + "': " + std::strerror(errno));
    report << "line,tel,outcome,reply\r\n";
  }

  // From here the stop signals go to the run's monitor thread only: they
  // are blocked before any thread (the journal's flusher, the exchanges)
  // starts, so that every thread inherits the mask.
  const sigset_t signals = StopSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  struct TRestore {
    sigset_t Mask;
    ~TRestore() { pthread_sigmask(SIG_SETMASK, &Mask, nullptr); }
  } restore{previous};

  const std::string journalPath = options.Journal ? *options.Journal : batchPath + ".journal";
  std::optional<TJournal> journal;
  try {
    journal.emplace(journalPath, identity, TJournalRun{batchPath == "-" ? std::string() : batchPath, records.size()});
  } catch (const EJournalRefused& e) {
    throw EUsageError(e.what());
  } catch (const EJournalWriteError& e) {
    throw EUsageError(std::string(e.what()) + "; nothing sent");
  }

  TBatchRun run(options, setup, std::move(records), *journal, out, options.Report ? &report : nullptr,
                parallel, rate);
  run.Plan();
  return run.Run(err);
}

}  // namespace tarvik::cli
