// SPDX-License-Identifier: Apache-2.0
#include "cli/journal_advice.h"

#include <ctime>
#include <map>

#include "digest/md5.h"
#include "send/send_core.h"

namespace tarvik::cli {
namespace {

// Composes the texts that tell a user why a journal does not fit the batch at hand and what to do
// next; it only builds strings and leaves the journal as it is. The longer message draws on a
// finished scan: the last run and the header say which batch it was, each line's last entry says
// what became of it, and advice closes it.
std::string LocalTime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char buffer[64];
  if (!localtime_r(&t, &local) || std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
    return "at an unknown time";
  return buffer;
}

std::string Bytes(std::uint64_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

}  // namespace

std::string AnotherBatchMessage(const std::string& journalPath, const TJournalScan& scan, std::int64_t lastWritten,
                                const std::optional<std::string>& successReply) {
  const std::string journal = "'" + journalPath + "'";
  std::string text = "the journal " + journal +
                     " belongs to another batch (the batch file's content has changed since the journal was "
                     "written); nothing sent";

  // Which batch: the file the last run named, and the content's identity.
  text += "\n  It was written for ";
  // Null when the scan holds no run record, as in a version 1 journal; the file name and the
  // record total are then left out.
  const TJournalRun* run = scan.Runs.empty() ? nullptr : &scan.Runs.back();
  if (!run) text += "a batch";
  else if (run->BatchFile.empty()) text += "a batch from standard input";
  else text += "'" + run->BatchFile + "'";
  if (scan.Batch) text += " as it was then (" + Bytes(scan.Batch->Size) + ", MD5 " + Md5ToHex(scan.Batch->Digest) + ")";
  text += ", and last written " + LocalTime(lastWritten) + ".";

  // What became of its records, by each line's last entry.
  std::size_t sent = 0, rejected = 0, uncertain = 0, notSent = 0;
  // A line that was uncertain and then sent again counts once, by its later outcome.
  for (const auto& [line, entry] : LastEntries(scan.Entries)) {
    switch (entry.Kind) {
      case TEntryKind::Sent:
        // Without a success reply to compare with, replies can't be judged: each counts as sent,
        // and the rejected count is left out below.
        if (!successReply || IsSuccessReply(entry.Text, *successReply)) ++sent;
        else ++rejected;
        break;
      case TEntryKind::NotSent: ++notSent; break;
      case TEntryKind::Uncertain:
      case TEntryKind::Intent: ++uncertain; break;
    }
  }
  const std::size_t entered = sent + rejected + uncertain + notSent;
  text += "\n  ";
  // Keeps the unsigned subtraction from wrapping. With 10 records and 8 lines entered, 2 are added
  // to the unsent.
  if (run && run->Records >= entered) {
    text += "Of its " + std::to_string(run->Records) + (run->Records == 1 ? " record, " : " records, ");
    notSent += static_cast<std::size_t>(run->Records - entered);  // never started
  } else {
    text += "It holds ";
  }
  text += std::to_string(sent) + " sent, ";
  if (successReply) text += std::to_string(rejected) + " rejected, ";
  text += std::to_string(notSent) + " not sent and " + std::to_string(uncertain) + " uncertain.";

  text += "\n  To send this version as a new batch, give it a journal of its own (--journal NEW). Or, once the "
          "run of the old version is known to be over (nothing of it left to send or resend), remove " +
          journal + " and run again.";
  return text;
}

// Relies on the caller to know that every record is settled; nothing is checked here.
std::string SettledJournalNote(const std::string& journalPath) {
  return "every record of the batch is settled: a rerun with the journal '" + journalPath +
         "' sends nothing, and an edited batch file needs a fresh journal (remove this one, or give --journal NEW)";
}

}  // namespace tarvik::cli
