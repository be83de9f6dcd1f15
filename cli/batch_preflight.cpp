// SPDX-License-Identifier: Apache-2.0
#include "cli/batch_preflight.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>

#include "base/control_text.h"
#include "cli/batch_check.h"
#include "cli/batch_outcome.h"
#include "cli/exit_status.h"
#include "cli/journal_advice.h"
#include "send/send_core.h"

namespace tarvik::cli {
namespace {

// Checks a batch's records before sending and prints the dry run of a batch or of a single
// message. CheckRecords lists problems on the error stream and collects refusals; Refusal folds
// such a list into one exception, while RunDryRun takes one in TDryRun and prints it after the
// plan. Plan text is built as UTF-8 in a string, which WritePlan converts and writes. A failed
// write stays in the stream's state, so FlushPlan comes after the last write, and errno is cleared
// before the first.
constexpr std::string_view kProgram = "tarvik-sms-send";
// A group's line numbers shown before "and N more".
constexpr std::size_t kShownLines = 10;

// A 64-bit value has at most 20 digits, so the buffer cannot overflow and the error code of
// to_chars is not looked at.
void AppendDecimal(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// "lines 2, 5 and 9", at most kShownLines of them.
std::string LineList(const std::vector<TBatchRecord>& records, const TDuplicateGroup& group) {
  const std::size_t n = group.Indexes.size();
  const std::size_t shown = n > kShownLines ? kShownLines : n;
  std::string text = "lines ";
  for (std::size_t k = 0; k < shown; ++k) {
    // " and " joins the last line only when the list is complete. With 12 lines, ten are joined by
    // commas and " and 2 more" follows.
    if (k > 0) text += k + 1 == shown && shown == n ? " and " : ", ";
    AppendDecimal(text, records[group.Indexes[k]].Line);
  }
  if (shown < n) {
    text += " and ";
    AppendDecimal(text, n - shown);
    text += " more";
  }
  return text;
}

// UTF-8 text for standard error: one line, in the user's charset.
std::string Shown(std::string_view text, const std::optional<TCodePage>& terminal) {
  // Escaping works on UTF-8, so it has to come before the conversion to the terminal's charset.
  std::string escaped;
  text::AppendEscapedControls(escaped, text, text::TControlStyle::Field);
  return terminal ? terminal->FromUtf8(escaped) : escaped;
}

}  // namespace

std::vector<TRefusal> CheckRecords(const std::vector<TBatchRecord>& records, const TRecordRules& rules,
                                   const std::string& batchName, const std::optional<TCodePage>& terminal,
                                   std::ostream& err) {
  std::vector<TRefusal> refusals;
  std::size_t invalid = 0;
  for (const TBatchRecord& record : records) {
    if (record.Problem.empty()) continue;
    ++invalid;
    if (!rules.SkipInvalid)
      err << kProgram << ": " << batchName << ": line " << record.Line << ": " << record.Problem << '\n';
  }
  if (invalid && !rules.SkipInvalid)
    refusals.push_back({batchName + ": " + std::to_string(invalid) + (invalid == 1 ? " record is" : " records are") +
                            " invalid",
                        "--skip-invalid sends the others"});

  const std::vector<TDuplicateGroup> duplicates = FindDuplicates(records);
  // Duplicates that are allowed are still listed unless Quiet is set; they just add no refusal
  // below.
  if (duplicates.empty() || (rules.AllowDuplicates && rules.Quiet)) return refusals;
  for (const TDuplicateGroup& group : duplicates)
    err << kProgram << ": " << batchName << ": " << LineList(records, group)
        << ": the same message to the same recipients (" << Shown(TrimControls(records[group.Indexes[0]].Tel), terminal)
        << ")\n";
  if (!rules.AllowDuplicates) {
    const std::size_t repeats = Repeats(duplicates);
    refusals.push_back({batchName + ": " + std::to_string(repeats) +
                            (repeats == 1 ? " message would reach its recipients again"
                                          : " messages would reach their recipients again"),
                        "--allow-duplicates sends them all"});
  }
  return refusals;
}

// Only the second and later reasons get the program name here, each on its own line; the first
// starts bare. An empty list would give an exception without text, so callers check for refusals
// first.
EUsageError Refusal(const std::vector<TRefusal>& refusals) {
  std::string text;
  for (const TRefusal& refusal : refusals) {
    if (!text.empty()) {
      text += '\n';
      text += kProgram;
      text += ": ";
    }
    text += refusal.What + "; nothing sent (" + refusal.Way + ")";
  }
  return EUsageError(text);
}

void RethrowJournalRefusal(const std::string& journalPath, const std::optional<std::string>& successReply) {
  try {
    // Rethrows the exception being handled, so that the handlers below can sort it by type.
    // Outside a catch block this would end the program. An exception that none of them matches
    // leaves the function unchanged.
    throw;
  } catch (const EJournalOfAnotherBatch& e) {
    throw EUsageError(AnotherBatchMessage(journalPath, e.Scan(), e.LastWritten(), successReply));
  } catch (const EJournalRefused& e) {
    throw EUsageError(e.what());
  } catch (const EJournalWriteError& e) {
    throw EUsageError(std::string(e.what()) + "; nothing sent");
  }
}

// Adds no tab before the first field and no LF after the last, so the caller places both.
void AppendSizeFields(std::string& out, const TSmsSize& size, std::string_view outgoing) {
  AppendDecimal(out, size.Characters);
  out += '\t';
  out += EncodingName(size.Encoding);
  out += '\t';
  AppendDecimal(out, size.Segments);
  out += '\t';
  text::AppendEscapedControls(out, outgoing, text::TControlStyle::Field);
}

void AppendPlanLine(std::string& out, const TBatchRecord& record, std::string_view action) {
  AppendDecimal(out, record.Line);
  out += '\t';
  text::AppendEscapedControls(out, record.Tel, text::TControlStyle::Field);
  out += '\t';
  out += action;
  out += '\t';
  if (!record.Problem.empty()) {
    // Three dashes fill the characters, encoding and segments columns, so the problem lands in the
    // message column and the line still has seven fields.
    out += "-\t-\t-\t";
    text::AppendEscapedControls(out, record.Problem, text::TControlStyle::Field);
  } else {
    AppendSizeFields(out, record.Size, OutgoingMessage(record.Message));
  }
  out += '\n';
}

namespace {

// The plan on standard output, converted; false (with the message on
// `err`) when it could not be written.
bool WritePlan(std::string& lines, const std::optional<TCodePage>& terminal, std::ostream& out) {
  // The callers pass whole lines, so no multi-byte character is split between two conversions.
  if (terminal) out << terminal->FromUtf8(lines);
  else out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  lines.clear();
  return static_cast<bool>(out);
}

// Catches earlier failures too: once a write has failed, the stream stays failed and flushing does
// not reset it.
bool FlushPlan(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return true;
  // A stream need not set errno when it fails; while it is still 0, the message names no cause.
  err << kProgram << ": cannot write the plan to standard output"
      << (errno ? ": " + std::string(std::strerror(errno)) : std::string()) << '\n';
  return false;
}

void NothingSent(std::ostream& err, const std::string& endpoint) {
  err << "nothing sent, and the gateway " << endpoint << " was not contacted\n";
}

}  // namespace

int WriteSingleDryRun(std::string_view tel, std::string_view message, const std::string& endpoint,
                      const std::optional<TCodePage>& terminal, bool quiet, std::ostream& out, std::ostream& err) {
  std::string line;
  text::AppendEscapedControls(line, TrimControls(tel), text::TControlStyle::Field);
  line += '\t';
  const std::string outgoing = OutgoingMessage(message);
  AppendSizeFields(line, CountSegments(outgoing), outgoing);
  line += '\n';
  // Without this, an errno left by some earlier call could be reported as the reason for a failed
  // write.
  errno = 0;
  // The result can be ignored because FlushPlan tests the same stream state.
  WritePlan(line, terminal, out);
  if (!FlushPlan(out, err)) return kExitFailed;
  if (!quiet) {
    err << kProgram << ": dry run: ";
    NothingSent(err, endpoint);
  }
  err.flush();
  return kExitSent;
}

int RunDryRun(const std::vector<TBatchRecord>& records, const TDryRun& dry, std::ostream& out, std::ostream& err) {
  std::optional<TJournalScan> scan;
  try {
    scan = PeekJournal(dry.JournalPath, dry.Identity);
  } catch (...) {
    RethrowJournalRefusal(dry.JournalPath, dry.Rules.SuccessReply);
  }
  const TBatchPlan plan = PlanBatch(records, scan ? scan->Entries : std::vector<TJournalEntry>(), dry.Rules);

  // By record index: null means the record would be sent. The pointers lead into plan.Settled,
  // which must stay alive and unchanged until the loop below is done.
  std::vector<const TResult*> settled(records.size(), nullptr);
  std::size_t earlier = 0, invalid = 0, uncertain = 0;
  for (const TSettledRecord& s : plan.Settled) {
    settled[s.Index] = &s.Result;
    if (s.Result.Earlier) ++earlier;
    if (s.Result.Outcome == TOutcome::Invalid) ++invalid;
    if (s.Result.Outcome == TOutcome::Uncertain) ++uncertain;
  }

  // The plan, in the batch file's order, written in groups.
  TSegmentTotal total;
  std::string lines;
  errno = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TBatchRecord& record = records[i];
    // Only records that would be sent count towards the summary's segment total; settled ones
    // appear in the plan but not here.
    if (!settled[i]) total.Add(record.Size, record.Line);
    AppendPlanLine(lines, record, settled[i] ? OutcomeName(settled[i]->Outcome) : std::string_view("send"));
    // Writing at 64 KiB bounds the memory a large plan takes. A failed write ends the loop with
    // `lines` already emptied, so the call after it adds nothing and FlushPlan reports the error.
    if (lines.size() >= 64 * 1024 && !WritePlan(lines, dry.Terminal, out)) break;
  }
  WritePlan(lines, dry.Terminal, out);
  if (!FlushPlan(out, err)) return kExitFailed;

  if (!dry.Quiet) {
    err << kProgram << ": dry run: " << plan.ToSend.size() << " to send (" << records.size() << (records.size() == 1 ? " record" : " records");
    if (earlier) err << ", " << earlier << " settled by earlier runs";
    if (invalid) err << ", " << invalid << " invalid";
    err << ')' << total.Summary() << "; ";
    NothingSent(err, dry.Endpoint);
    // The note appears only when the journal alone leaves nothing to do: a batch with only invalid
    // records has `earlier` at 0 and gets none, and neither does one with uncertain records or
    // refusals.
    if (scan && plan.ToSend.empty() && uncertain == 0 && earlier > 0 && dry.Refusals.empty())
      err << kProgram << ": " << SettledJournalNote(dry.JournalPath) << '\n';
  }
  // Refusals are printed even when Quiet is set, since they explain the exit status.
  for (const TRefusal& refusal : dry.Refusals)
    err << kProgram << ": dry run: a real run would send nothing: " << refusal.What << " (" << refusal.Way << ")\n";
  err.flush();
  return dry.Refusals.empty() ? kExitSent : kExitUsage;
}

}  // namespace tarvik::cli
