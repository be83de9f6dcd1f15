// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_report.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/control_text.h"
#include "base/usage_error.h"
#include "cli/csv.h"
#include "cli/exit_status.h"
#include "cli/quiet_thread.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kProgram = "tarvik-sms-send";
constexpr std::size_t kWriteAt = 64 * 1024;  // buffered bytes that are written at once
// SettleInOrder's records: at least this many a part (their lines take a
// quarter of a millisecond or more to make, more than starting a thread
// may), and no more than this many made before they are written (a batch
// of millions is not held as its report).
constexpr std::size_t kLinesAPart = 8192;
constexpr std::size_t kLinesAWave = 4 * kLinesAPart;

void AppendDecimal(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string TsvField(std::string_view text) {
  std::string out;
  text::AppendEscapedControls(out, text, text::TControlStyle::Field);
  return out;
}

namespace {

// One line, the result's text escaped by `escape`.
template <typename TEscape>
void AppendTsvLine(std::string& out, const TBatchRecord& record, const TResultView& result, TEscape&& escape) {
  AppendDecimal(out, record.Line);
  out += '\t';
  text::AppendEscapedControls(out, record.Tel, text::TControlStyle::Field);
  out += '\t';
  out += OutcomeName(result.Outcome);
  out += '\t';
  escape(out, result.Text);
  out += '\n';
}

}  // namespace

void AppendTsvLine(std::string& out, const TBatchRecord& record, const TResultView& result) {
  AppendTsvLine(out, record, result, [](std::string& to, std::string_view text) {
    text::AppendEscapedControls(to, text, text::TControlStyle::Field);
  });
}

// --- the report file ---------------------------------------------------------

TReportFile::TReportFile(const std::string& path) : path_(path) {
  const auto fail = [&](int code) {
    Discard();
    throw EUsageError("cannot write the report file '" + path + "': " + std::strerror(code));
  };
  struct stat st{};
  const bool exists = stat(path.c_str(), &st) == 0;  // through a link
  // A FILE that may not be written is refused, as it always was, though its
  // folder might let it be replaced.
  if (exists && access(path.c_str(), W_OK) != 0) fail(errno);
  if (!exists || S_ISREG(st.st_mode)) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path target = exists ? fs::canonical(path, error) : fs::path(path);
    if (error) fail(error.value());
    target_ = target.string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device random;
    for (int attempt = 0; fd_ < 0; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
      // Appended piecewise: GCC 12 warns falsely on literal + temporary string.
      std::string name = ".";
      name += target.filename().string();
      name += suffix;
      temporary_ = (folder / name).string();
      // A new file gets the default permissions (0666 less the umask), as
      // FILE would; an old FILE's are kept.
      fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) break;
      const int code = errno;
      temporary_.clear();
      if (code == EEXIST && attempt < 100) continue;
      // A folder where no file may be made: FILE itself is written, as it
      // always was.
      if (code == EACCES || code == EPERM || code == EROFS) break;
      fail(code);
    }
    if (fd_ >= 0 && exists && fchmod(fd_, st.st_mode & 07777) != 0) fail(errno);
  }
  if (fd_ < 0) {
    // A device, a pipe, or a FILE whose folder takes no new file: written
    // directly, with nothing to rename.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(errno);
  }
  buffer_ = "line,tel,outcome,reply,segments\r\n";
  if (!Flush()) {
    const std::string message = error_;
    Discard();
    throw EUsageError(message);
  }
}

void TReportFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

TReportFile::~TReportFile() { Discard(); }

void AppendCsvLine(std::string& out, const TBatchRecord& record, const TResultView& result) {
  AppendDecimal(out, record.Line);
  out += ',';
  out += CsvField(record.Tel);
  out += ',';
  out += OutcomeName(result.Outcome);
  out += ',';
  out += CsvField(result.Text);
  out += ',';
  if (record.Problem.empty()) AppendDecimal(out, record.Size.Segments);
  out += "\r\n";
}

void TReportFile::Add(const TBatchRecord& record, const TResultView& result) {
  if (!error_.empty()) return;  // nothing more is written
  AppendCsvLine(buffer_, record, result);
  if (buffer_.size() >= kWriteAt) Flush();
}

void TReportFile::AddLines(std::string_view lines) {
  if (!error_.empty()) return;  // nothing more is written
  buffer_ += lines;
  if (buffer_.size() >= kWriteAt) Flush();
}

bool TReportFile::Fail(const std::string& what) {
  if (error_.empty()) error_ = "cannot write the report file '" + path_ + "': " + what;
  buffer_.clear();
  return false;
}

bool TReportFile::Flush() {
  if (!error_.empty()) return false;
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? std::strerror(errno) : "nothing written");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  return true;
}

bool TReportFile::Commit() {
  if (!Flush()) return false;
  if (!temporary_.empty()) {
    // On disk before the new name, or a crash could leave FILE empty.
    if (fdatasync(fd_) != 0) return Fail(std::strerror(errno));
    if (rename(temporary_.c_str(), target_.c_str()) != 0) return Fail(std::strerror(errno));
    temporary_.clear();
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Fail(std::strerror(errno));
  return true;
}

// --- the in-order writer -----------------------------------------------------

void TTally::Add(const TResult& result) { Add(result.Outcome, result.Earlier); }

void TTally::Add(const TTally& other) {
  Sent += other.Sent;
  Rejected += other.Rejected;
  NotSent += other.NotSent;
  Uncertain += other.Uncertain;
  Invalid += other.Invalid;
  Earlier += other.Earlier;
  Segments.Add(other.Segments);
}

void TTally::Add(TOutcome outcome, bool earlier) {
  if (earlier) ++Earlier;
  switch (outcome) {
    case TOutcome::Sent: ++Sent; break;
    case TOutcome::Rejected: ++Rejected; break;
    case TOutcome::NotSent: ++NotSent; break;
    case TOutcome::Uncertain: ++Uncertain; break;
    case TOutcome::Invalid: ++Invalid; break;
  }
}

TBatchReport::TBatchReport(const std::vector<TBatchRecord>& records, std::ostream& out,
                           const std::optional<TCodePage>& terminal, TReportFile* file)
    : records_(records), out_(out), terminal_(terminal), file_(file), settled_(records.size(), false) {}

bool TBatchReport::IsSettled(std::size_t index) const { return settled_[index]; }

bool TBatchReport::Count(std::size_t index, TOutcome outcome, bool earlier) {
  if (settled_[index]) return false;
  settled_[index] = true;
  tally_.Add(outcome, earlier);
  if (outcome == TOutcome::Sent) tally_.Segments.Add(records_[index].Size, records_[index].Line);
  return true;
}

void TBatchReport::Settle(std::size_t index, TResult result) {
  if (!Count(index, result.Outcome, result.Earlier)) return;
  if (index != written_) {
    if (ahead_.empty()) ahead_.resize(records_.size());
    ahead_[index] = std::move(result);
    return;
  }
  Take(index, {result.Outcome, result.Text, result.Earlier});
}

void TBatchReport::SettleView(std::size_t index, const TResultView& result) {
  if (!Count(index, result.Outcome, result.Earlier)) return;
  if (index != written_) {
    if (ahead_.empty()) ahead_.resize(records_.size());
    ahead_[index] = TResult{result.Outcome, std::string(result.Text), result.Earlier};
    return;
  }
  Take(index, result);
}

void TBatchReport::Take(std::size_t index, const TResultView& first) {
  if (!group_ && BeforeLines) BeforeLines();
  group_ = true;
  TResultView current = first;
  std::optional<TResult> held;  // the line's result, once it comes from ahead_
  for (;;) {
    const TBatchRecord& record = records_[index];
    AppendTsvLine(lines_, record, current,
                  [this](std::string& to, std::string_view text) { escaped_.AppendTo(to, text); });
    if (file_ && !fileFailed_) file_->Add(record, current);
    if (lines_.size() >= kWriteAt) WriteOut();
    written_ = ++index;
    if (index >= records_.size() || !settled_[index]) return;
    held = std::move(ahead_[index]);
    ahead_[index].reset();
    current = {held->Outcome, held->Text, held->Earlier};
  }
}

void TBatchReport::TEscapedText::AppendTo(std::string& out, std::string_view text) {
  if (!Text || *Text != text) {
    Text.emplace(text);
    Escaped.clear();
    text::AppendEscapedControls(Escaped, text, text::TControlStyle::Field);
  }
  out += Escaped;
}

void TBatchReport::SettleInOrder(std::size_t begin, std::size_t end, const TViewer& viewer) {
  assert(begin == written_ && (end == records_.size() || !settled_[end]));
  if (begin >= end) return;
  if (!group_ && BeforeLines) BeforeLines();
  group_ = true;
  WriteOut();  // what was taken before comes first
  struct TPart {
    std::string Lines, FileLines;
    TTally Tally;
  };
  std::vector<TPart> parts;  // kept from one wave to the next, with their room
  for (std::size_t at = begin; at < end;) {
    const std::size_t n = std::min(end - at, kLinesAWave);
    parts.resize(PartsFor(n, kLinesAPart));
    const bool toFile = file_ && !fileFailed_;
    ForEachPart(n, parts.size(), [&](std::size_t k, std::size_t from, std::size_t to) {
      // Made apart from the other parts' and put in place at the end: no
      // cache line written for each record is shared with another thread.
      TPart part = std::move(parts[k]);
      part.Lines.clear();
      part.FileLines.clear();
      part.Tally = {};
      const std::function<TResultView(std::size_t)> view = viewer();
      TEscapedText escaped;
      for (std::size_t i = at + from; i < at + to; ++i) {
        const TBatchRecord& record = records_[i];
        const TResultView result = view(i);
        part.Tally.Add(result.Outcome, result.Earlier);
        if (result.Outcome == TOutcome::Sent) part.Tally.Segments.Add(record.Size, record.Line);
        AppendTsvLine(part.Lines, record, result,
                      [&escaped](std::string& out, std::string_view text) { escaped.AppendTo(out, text); });
        if (toFile) AppendCsvLine(part.FileLines, record, result);
      }
      parts[k] = std::move(part);
    });
    for (const TPart& part : parts) {
      tally_.Add(part.Tally);
      Write(part.Lines);
      if (toFile) file_->AddLines(part.FileLines);
    }
    const auto first = settled_.begin() + static_cast<std::ptrdiff_t>(at);
    std::fill(first, first + static_cast<std::ptrdiff_t>(n), true);
    at += n;
    written_ = at;
  }
}

void TBatchReport::Write(std::string_view lines) {
  if (outFailed_ || lines.empty()) return;
  if (terminal_) out_ << terminal_->FromUtf8(lines);
  else out_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
}

void TBatchReport::WriteOut() {
  Write(lines_);
  lines_.clear();
}

void TBatchReport::Flush() {
  if (!group_) return;
  group_ = false;
  WriteOut();
  if (!outFailed_) {
    errno = 0;
    out_.flush();
    if (!out_) {
      outFailed_ = true;
      if (!failure_)
        failure_ = "cannot write the report to standard output" +
                   (errno ? ": " + std::string(std::strerror(errno)) : std::string());
    }
  }
  if (file_ && !fileFailed_ && !file_->Flush()) {
    fileFailed_ = true;
    if (!failure_) failure_ = file_->Error();
  }
}

int BatchExitStatus(const TTally& tally, int signal, bool failed) {
  if (signal != 0) return 128 + signal;
  if (failed) return kExitFailed;
  const std::size_t total = tally.Sent + tally.Rejected + tally.NotSent + tally.Uncertain;
  if (tally.Sent == total) return kExitSent;
  if (tally.NotSent == 0 && tally.Uncertain == 0) return kExitRejected;
  if (tally.NotSent == total) return kExitNothingSent;
  return kExitFailed;
}

// Made whole and written at once: standard error is unbuffered, and the
// summary should reach a log as one line, not a write for each piece.
void WriteSummary(std::ostream& err, const TTally& tally, bool withRejected) {
  std::ostringstream line;
  line << kProgram << ": " << tally.Sent << " sent";
  if (withRejected) line << ", " << tally.Rejected << " rejected";
  line << ", " << tally.NotSent << " not sent, " << tally.Uncertain << " uncertain";
  line << " (" << tally.Records() << (tally.Records() == 1 ? " record" : " records");
  if (tally.Invalid) line << ", " << tally.Invalid << " invalid skipped";
  if (tally.Earlier) line << ", " << tally.Earlier << " settled by earlier runs";
  line << ')' << tally.Segments.Summary() << '\n';
  if (tally.Uncertain)
    line << kProgram << ": the gateway may have the uncertain records; a rerun leaves them "
                        "alone unless --resend-uncertain\n";
  err << line.str() << std::flush;
}

}  // namespace tarvik::cli
