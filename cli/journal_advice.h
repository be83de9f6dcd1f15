// SPDX-License-Identifier: Apache-2.0
// What the user is told about a journal that stands in the way: one that
// belongs to another version of the batch file, and one whose every record
// is settled, so that a changed file needs a fresh one.  Pure functions of
// what the journal holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/journal.h"

namespace tarvik::cli {

// The refusal of a journal written for another version of the batch file:
// which file it was written for (its name, when a run recorded one, and
// its size and MD5), when it was last written (`lastWritten`, seconds
// since 1970, shown in local time), what became of its records, and the
// two ways forward.  Several lines; the first says that nothing was sent.
std::string AnotherBatchMessage(const std::string& journalPath, const TJournalScan& scan, std::int64_t lastWritten,
                                const std::optional<std::string>& successReply);

// The summary's note when every record of the batch is settled.
std::string SettledJournalNote(const std::string& journalPath);

}  // namespace tarvik::cli
